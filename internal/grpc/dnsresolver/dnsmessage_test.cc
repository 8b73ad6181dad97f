/*
 * Compares built queries byte for byte and feeds hand-written responses to the parser. The
 * messages are assembled from a shared header and question plus answer records, and their
 * compression pointers are absolute offsets. Changing the length of an earlier part therefore
 * means recomputing the pointers after it.
 */
#include "internal/grpc/dnsresolver/dnsmessage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::dnsresolver::dnsmessage {
namespace {

using ::testing::ElementsAre;

// Takes ints so that values above 127 and character literals can be mixed; zero bytes are kept.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(BuildQueryTest, QuestionOnTheWire) {
  auto q = BuildQuery(0x1234, "Node1.test.", kTypeAAAA);
  ASSERT_TRUE(q) << q.error().Message();
  // The final dot is gone and the capital N is kept. The last four bytes are type 28 and class 1.
  EXPECT_EQ(*q, Bytes({0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,  //
                       5, 'N', 'o', 'd', 'e', '1', 4, 't', 'e', 's', 't', 0, 0, 28, 0, 1}));
  const std::string label63(63, 'a');
  // The last name has four labels of an allowed length, but needs 4 * 64 + 1 = 257 bytes on the
  // wire. The "." is empty once its dot is removed.
  const std::vector<std::string> bad_names = {"", "a..b", ".", std::string(64, 'a') + ".test",
                                              label63 + "." + label63 + "." + label63 + "." + label63};
  for (const auto& bad : bad_names) {
    EXPECT_FALSE(BuildQuery(1, bad, kTypeA)) << bad;
  }
}

// A response to "www.test" A: a CNAME to "node1.test" whose name ends in a
// pointer to the question's "test", then an A record of node1.test and an
// AAAA record, and one record of another class.
const std::string kHeader = Bytes({0xab, 0xcd, 0x81, 0x80, 0, 1, 0, 4, 0, 0, 0, 0});
// Starts at offset 12. "www" takes 4 bytes, which puts "test" at 16; the question is 14 bytes
// long, so the first answer begins at 26 and its data at 26 + 12 = 38.
const std::string kQuestion = Bytes({3, 'w', 'w', 'w', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1});

TEST(ParseResponseTest, AddressesFollowCompressedNames) {
  const std::string msg = kHeader + kQuestion +
                          // www.test CNAME node1.(pointer to "test" at 16)
                          Bytes({0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 8, 5, 'n', 'o', 'd', 'e', '1', 0xc0, 16}) +
                          // node1.test (pointer to the CNAME's target at 38) A 10.0.0.1
                          Bytes({0xc0, 38, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1}) +
                          Bytes({0xc0, 38, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0, 0, 0, 1}) +
                          // class CHAOS: skipped
                          Bytes({0xc0, 38, 0, 1, 0, 3, 0, 0, 0, 60, 0, 4, 10, 0, 0, 9});
  auto resp = ParseResponse(msg);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->id, 0xabcd);
  EXPECT_EQ(resp->rcode, kRCodeSuccess);
  EXPECT_FALSE(resp->truncated);
  EXPECT_EQ(resp->question_name, "www.test");
  EXPECT_EQ(resp->question_type, kTypeA);
  EXPECT_TRUE(resp->has_cname);
  // In message order, and without the address from the record of class 3.
  EXPECT_THAT(resp->addresses, ElementsAre("10.0.0.1", "2001:db8::1"));
}

TEST(ParseResponseTest, MalformedMessages) {
  const std::string ok_a = Bytes({0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1});
  // Announces one question and one answer, matching what most cases below append.
  const std::string one_answer = Bytes({0xab, 0xcd, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0});
  const struct {
    std::string name, msg;
  } cases[] = {
      {"short header", kHeader.substr(0, 11)},
      {"a query", Bytes({0xab, 0xcd, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"question cut short", one_answer + kQuestion.substr(0, 6)},
      {"answer cut short", one_answer + kQuestion + ok_a.substr(0, 14)},
      {"pointer loop", one_answer + kQuestion + Bytes({0xc0, 26, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1})},
      {"pointer past the end", one_answer + kQuestion + Bytes({0xc0, 200, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4})},
      {"reserved label type", one_answer + kQuestion + Bytes({0x80, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4})},
      {"A record of 5 bytes", one_answer + kQuestion + Bytes({0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 5, 1, 2, 3, 4, 5})},
      {"CNAME looping", one_answer + kQuestion + Bytes({0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 38})},
  };
  // In the looping cases a pointer leads to its own offset: 26 is where the answer's name starts,
  // and 38 is where the CNAME's data starts. Offset 200 lies outside a message of 42 bytes.
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseResponse(c.msg)) << c.name;
  }
  // The same header and question with an intact record parse, so the failures above come from the
  // altered bytes.
  EXPECT_TRUE(ParseResponse(one_answer + kQuestion + ok_a));
}

}  // namespace
}  // namespace ostrel::dnsresolver::dnsmessage
