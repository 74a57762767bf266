"""An HTTPS peer on loopback with a certificate for 127.0.0.1, signed by a certificate authority
made here, whose handshake can be made to drip.

The TLS is Python's own (an SSLObject over memory buffers), so the peer decides when each byte of
its side of the handshake goes out: at once, or one byte every `interval` seconds while `dripping`
(each byte well within any per-read time-out). Once the handshake is done it reads one request
and sends `answer`. `ca_file` is the authority's certificate, for the client to trust.
"""

import datetime
import ipaddress
import pathlib
import ssl
import tempfile
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from peers.dripping import LoopbackServer


def _certificate(subject, issuer, public_key, signing_key, extensions):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public_key)
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1)))
    for extension, critical in extensions:
        builder = builder.add_extension(extension, critical)
    return builder.sign(signing_key, hashes.SHA256())


def make_certificates(directory):
    """Writes ca.pem, and server.pem with its key, for a server at 127.0.0.1; returns their paths."""
    ca_key, key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "velmora test authority")])
    ca = _certificate(ca_name, ca_name, ca_key.public_key(), ca_key, [
        (x509.BasicConstraints(ca=True, path_length=0), True),
        (x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                       data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                       encipher_only=False, decipher_only=False), True),
        (x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), False),
    ])
    server = _certificate(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]), ca_name,
                          key.public_key(), ca_key, [
        (x509.BasicConstraints(ca=False, path_length=None), True),
        (x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False),
        (x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), False),
    ])
    directory = pathlib.Path(directory)
    ca_file, chain, key_file = directory / "ca.pem", directory / "server.pem", directory / "server.key"
    ca_file.write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    chain.write_bytes(server.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return ca_file, chain, key_file


class TLSPeer(LoopbackServer):
    def __init__(self, answer, interval=0.2):
        self.answer, self.interval = answer, interval
        self.dripping = False
        self.handshakes = 0  # completed
        self.requests = []  # the head of each request
        self.ended = threading.Event()  # a dripped handshake's client went away
        self._directory = tempfile.TemporaryDirectory()
        self.ca_file, chain, key_file = make_certificates(self._directory.name)
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(chain, key_file)
        super().__init__("https")

    def _send(self, connection, data, drip):
        if not drip:
            connection.sendall(data)
            return
        for i in range(len(data)):
            if self._stop.wait(self.interval):
                raise OSError("peer closed")
            connection.sendall(data[i:i + 1])

    def _serve(self, connection):
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self._context.wrap_bio(incoming, outgoing, server_side=True)
        drip = self.dripping
        with connection:
            connection.settimeout(30)
            try:
                while True:
                    try:
                        tls.do_handshake()
                        break
                    except ssl.SSLWantReadError:
                        self._send(connection, outgoing.read(), drip)
                        data = connection.recv(65536)
                        if not data:
                            raise OSError("client went away")
                        incoming.write(data)
                self._send(connection, outgoing.read(), drip)
                self.handshakes += 1
                # The whole request, its body too: a socket closed with bytes unread resets the
                # connection, and the client may lose the answer to the reset.
                request = b""
                while not self._complete(request):
                    try:
                        request += tls.read(65536)
                    except ssl.SSLWantReadError:
                        data = connection.recv(65536)
                        if not data:
                            return
                        incoming.write(data)
                self.requests.append(request.split(b"\r\n\r\n")[0].decode())
                tls.write(self.answer)
                connection.sendall(outgoing.read())
                while connection.recv(65536):  # the answer says close: wait for the client to go
                    pass
            except (OSError, ssl.SSLError):
                if drip:
                    self.ended.set()

    @staticmethod
    def _complete(request):
        head, separator, body = request.partition(b"\r\n\r\n")
        if not separator:
            return False
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                return len(body) >= int(value)
        return True

    def close(self):
        super().close()
        self._directory.cleanup()
