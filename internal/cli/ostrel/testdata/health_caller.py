"""A standard gRPC client: one channel to the target given as the first
argument, unary grpc.health.v1 Check calls 5 ms apart, until standard input
closes. Prints one line per call, "OK" or "FAIL <code> <details>", then
"DONE".
"""

import sys
import threading
import time

import grpc

stopped = threading.Event()


def watch_stdin():
    sys.stdin.read()
    stopped.set()


def main():
    threading.Thread(target=watch_stdin, daemon=True).start()
    channel = grpc.insecure_channel(sys.argv[1])
    # The response is a HealthCheckResponse; its bytes are not looked at.
    check = channel.unary_unary(
        "/grpc.health.v1.Health/Check",
        request_serializer=lambda request: request,
        response_deserializer=lambda response: response,
    )
    while not stopped.is_set():
        try:
            check(b"", timeout=30)
            line = "OK"
        except grpc.RpcError as err:
            line = "FAIL %s %s" % (err.code().name, err.details())
        print(line, flush=True)
        time.sleep(0.005)
    channel.close()
    print("DONE", flush=True)


main()
