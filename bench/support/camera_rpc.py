# A camera call as a Python client of the camera's own schemas makes it:
# one connection, the framed request, the framed answer, parsed. The
# benchmarks' peers import it with the classes protoc made beside it.
import socket

import rpc_pb2


def call(host, port, method, request, response_class):
    """The parsed answer of one call, or None when the camera failed it."""
    envelope = rpc_pb2.Request(service_name='ZelvoRPC.CameraService', method_name=method,
                               request_proto=request.SerializeToString())
    body = envelope.SerializeToString()
    n = len(body)
    prefix = bytes([n]) if n <= 255 else n.to_bytes(4, 'little')
    s = socket.create_connection((host, port))
    try:
        s.sendall(prefix + body)
        data = bytearray()
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    if not data:
        return None
    b0 = data[0]
    n, p = (b0, 1) if b0 < 128 else ((b0 & 127) | (data[1] << 7), 2)
    if len(data) != p + n:
        return None
    answer = rpc_pb2.Response.FromString(bytes(data[p:]))
    if answer.HasField('error'):
        return None
    return response_class.FromString(answer.response_proto)
