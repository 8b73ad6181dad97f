// protoc-gen-ostrel: generates the service glue of every schema file that
// declares services, as one header beside the message code ("blob.proto"
// gives "blob.ostrel.h"). Per service it writes the full method names, the
// server interface (every method answers Unimplemented until overridden), the
// service description the RPC server dispatches by, the registration
// function and the client.
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <memory>
#include <string>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;
using google::protobuf::io::Printer;

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

std::string Namespace(const FileDescriptor* file) { return "::" + Replace(file->package(), ".", "::"); }

// The C++ class of a message: nested messages join their names with "_".
std::string ClassName(const Descriptor* d) {
  if (d->containing_type() != nullptr) return ClassName(d->containing_type()) + "_" + d->name();
  return Namespace(d->file()) + "::" + d->name();
}

std::string Stem(const std::string& proto_name) {
  return proto_name.size() > 6 && proto_name.ends_with(".proto") ? proto_name.substr(0, proto_name.size() - 6)
                                                                  : proto_name;
}

std::string Guard(const std::string& path) {
  std::string g = "OSTREL_GEN_";
  for (char c : path) g.push_back(std::isalnum(static_cast<unsigned char>(c)) ? std::toupper(c) : '_');
  return g + "_";
}

enum class Kind { kUnary, kServerStream, kClientStream, kBidi };

Kind KindOf(const MethodDescriptor* m) {
  if (m->client_streaming()) return m->server_streaming() ? Kind::kBidi : Kind::kClientStream;
  return m->server_streaming() ? Kind::kServerStream : Kind::kUnary;
}

std::map<std::string, std::string> Vars(const ServiceDescriptor* s, const MethodDescriptor* m) {
  return {
      {"service", s->name()},
      {"full_service", s->full_name()},
      {"method", m->name()},
      {"req", ClassName(m->input_type())},
      {"resp", ClassName(m->output_type())},
  };
}

void PrintServer(Printer& p, const ServiceDescriptor* s) {
  p.Print({{"service", s->name()}},
          "// The server interface of $service$. Every method answers Unimplemented\n"
          "// until an implementation overrides it.\n"
          "class $service$Server {\n"
          " public:\n"
          "  virtual ~$service$Server() = default;\n");
  for (int i = 0; i < s->method_count(); ++i) {
    const MethodDescriptor* m = s->method(i);
    auto vars = Vars(s, m);
    switch (KindOf(m)) {
      case Kind::kUnary:
        p.Print(vars,
                "  virtual ::ostrel::Result<$resp$> $method$(const ::ostrel::Context& ctx, const $req$& request) {\n"
                "    return std::unexpected(::ostrel::rpc::Unimplemented(\"$method$\"));\n"
                "  }\n");
        break;
      case Kind::kServerStream:
        p.Print(vars,
                "  virtual ::ostrel::Error $method$(const $req$& request, ::ostrel::rpc::ServerWriter<$resp$>& "
                "stream) {\n"
                "    return ::ostrel::rpc::Unimplemented(\"$method$\");\n"
                "  }\n");
        break;
      case Kind::kClientStream:
        p.Print(vars,
                "  virtual ::ostrel::Error $method$(::ostrel::rpc::ServerReader<$req$, $resp$>& stream) {\n"
                "    return ::ostrel::rpc::Unimplemented(\"$method$\");\n"
                "  }\n");
        break;
      case Kind::kBidi:
        p.Print(vars,
                "  virtual ::ostrel::Error $method$(::ostrel::rpc::ServerReaderWriter<$req$, $resp$>& stream) {\n"
                "    return ::ostrel::rpc::Unimplemented(\"$method$\");\n"
                "  }\n");
        break;
    }
  }
  p.Print("};\n\n");
}

void PrintDesc(Printer& p, const ServiceDescriptor* s) {
  p.Print({{"service", s->name()}, {"full_service", s->full_name()}, {"file", s->file()->name()}},
          "// What the RPC server dispatches $service$ by.\n"
          "inline const ::ostrel::rpc::ServiceDesc& $service$_ServiceDesc() {\n"
          "  static const ::ostrel::rpc::ServiceDesc desc{\"$full_service$\", \"$file$\", {\n");
  for (int i = 0; i < s->method_count(); ++i) {
    const MethodDescriptor* m = s->method(i);
    static constexpr const char* kBuilders[] = {"UnaryMethod", "ServerStreamMethod", "ClientStreamMethod",
                                                "BidiStreamMethod"};
    auto vars = Vars(s, m);
    vars["builder"] = kBuilders[static_cast<int>(KindOf(m))];
    p.Print(vars,
            "      ::ostrel::rpc::$builder$<$service$Server, $req$, $resp$>(\"$method$\", "
            "&$service$Server::$method$),\n");
  }
  p.Print({{"service", s->name()}},
          "  }, [](void* impl) -> const ::ostrel::rpc::AuthFuncOverrider* {\n"
          "    return dynamic_cast<const ::ostrel::rpc::AuthFuncOverrider*>(static_cast<$service$Server*>(impl));\n"
          "  }};\n  return desc;\n}\n\n");
  p.Print({{"service", s->name()}},
          "inline void Register$service$Server(::ostrel::rpc::ServiceRegistrar& registrar,\n"
          "    std::shared_ptr<$service$Server> impl) {\n"
          "  registrar.RegisterService($service$_ServiceDesc(), std::static_pointer_cast<void>(std::move(impl)));\n"
          "}\n\n");
}

void PrintClient(Printer& p, const ServiceDescriptor* s) {
  p.Print({{"service", s->name()}},
          "// The client of $service$.\n"
          "class $service$Client {\n"
          " public:\n"
          "  explicit $service$Client(std::shared_ptr<::ostrel::rpc::ClientConn> conn) : conn_(std::move(conn)) {}\n");
  for (int i = 0; i < s->method_count(); ++i) {
    const MethodDescriptor* m = s->method(i);
    auto vars = Vars(s, m);
    switch (KindOf(m)) {
      case Kind::kUnary:
        p.Print(vars,
                "  ::ostrel::Result<$resp$> $method$(const ::ostrel::Context& ctx, const $req$& request) const {\n"
                "    return ::ostrel::rpc::UnaryCall<$resp$>(*conn_, ctx, $service$_$method$_FullMethodName, "
                "request);\n"
                "  }\n");
        break;
      case Kind::kServerStream:
        p.Print(vars,
                "  ::ostrel::Result<::ostrel::rpc::ClientReader<$resp$>> $method$(const ::ostrel::Context& ctx,\n"
                "      const $req$& request) const {\n"
                "    return ::ostrel::rpc::ServerStreamCall<$resp$>(*conn_, ctx, $service$_$method$_FullMethodName, "
                "request);\n"
                "  }\n");
        break;
      case Kind::kClientStream:
        p.Print(vars,
                "  ::ostrel::Result<::ostrel::rpc::ClientWriter<$req$, $resp$>> $method$(const ::ostrel::Context& "
                "ctx) const {\n"
                "    return ::ostrel::rpc::ClientStreamCall<$req$, $resp$>(*conn_, ctx, "
                "$service$_$method$_FullMethodName);\n"
                "  }\n");
        break;
      case Kind::kBidi:
        p.Print(vars,
                "  ::ostrel::Result<::ostrel::rpc::ClientReaderWriter<$req$, $resp$>> $method$(const "
                "::ostrel::Context& ctx) const {\n"
                "    return ::ostrel::rpc::BidiStreamCall<$req$, $resp$>(*conn_, ctx, "
                "$service$_$method$_FullMethodName);\n"
                "  }\n");
        break;
    }
  }
  p.Print({{"service", s->name()}},
          "\n private:\n"
          "  std::shared_ptr<::ostrel::rpc::ClientConn> conn_;\n"
          "};\n\n"
          "inline $service$Client New$service$Client(std::shared_ptr<::ostrel::rpc::ClientConn> conn) {\n"
          "  return $service$Client(std::move(conn));\n"
          "}\n\n");
}

class Generator final : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string& /*parameter*/,
                google::protobuf::compiler::GeneratorContext* context, std::string* /*error*/) const override {
    if (file->service_count() == 0) return true;
    const std::string stem = Stem(file->name());
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(context->Open(stem + ".ostrel.h"));
    Printer p(out.get(), '$');
    p.Print({{"file", file->name()}, {"guard", Guard(stem + ".ostrel.h")}, {"stem", stem}},
            "// Generated by protoc-gen-ostrel from $file$. Do not edit.\n"
            "#ifndef $guard$\n"
            "#define $guard$\n\n"
            "#include <memory>\n\n"
            "#include \"$stem$.pb.h\"\n"
            "#include \"internal/grpc/rpc/client.h\"\n"
            "#include \"internal/grpc/rpc/service.h\"\n\n");
    const std::string ns = Replace(file->package(), ".", "::");
    p.Print({{"ns", ns}}, "namespace $ns$ {\n\n");
    for (int i = 0; i < file->service_count(); ++i) {
      const ServiceDescriptor* s = file->service(i);
      for (int j = 0; j < s->method_count(); ++j) {
        p.Print(Vars(s, s->method(j)),
                "inline constexpr char $service$_$method$_FullMethodName[] = \"/$full_service$/$method$\";\n");
      }
      p.Print("\n");
      PrintServer(p, s);
      PrintDesc(p, s);
      PrintClient(p, s);
    }
    p.Print({{"ns", ns}, {"guard", Guard(stem + ".ostrel.h")}},
            "}  // namespace $ns$\n\n"
            "#endif  // $guard$\n");
    return true;
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
