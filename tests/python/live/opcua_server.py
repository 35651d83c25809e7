"""An asyncua OPC UA server on 127.0.0.1 at a free port, in a thread of its
own, for the write-back tests: one variable per write-back value of the
plant's model (Double for the statistics, Int32 for the codes), writable.
Started and stopped within bounded times."""
import asyncio
import socket
import threading

START_TIMEOUT_S = 30.0
VALUES = {"T2": "Double", "Q": "Double", "phi": "Double", "alarm": "Int32", "top": "Int32"}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


async def make_certificate(folder, name, server):
    """(key file, certificate file) of a self-signed certificate for
    127.0.0.1, made by asyncua's helper under `folder`."""
    from asyncua.crypto.cert_gen import setup_self_signed_certificate
    from cryptography.x509.oid import ExtendedKeyUsageOID

    key = folder / ("%s-key.pem" % name)
    certificate = folder / ("%s-cert.der" % name)
    use = [ExtendedKeyUsageOID.SERVER_AUTH if server else ExtendedKeyUsageOID.CLIENT_AUTH]
    await setup_self_signed_certificate(key, certificate, "urn:mspcfit:tests:%s" % name,
                                        "127.0.0.1", use, {"commonName": name})
    return key, certificate


def client_certificate(folder):
    """(key file, certificate file) of a client certificate under `folder`."""
    return asyncio.run(make_certificate(folder, "client", server=False))


def _user_manager(users):
    """Logs in the (name, password) pairs of `users` only, no one anonymous."""
    from asyncua.server.user_managers import User, UserManager, UserRole

    class Users(UserManager):
        def get_user(self, iserver, username=None, password=None, certificate=None):
            if username is not None and users.get(username) == password:
                return User(role=UserRole.Admin, name=username)
            return None

    return Users()


class OpcUaServer(object):
    """The server; `endpoint`, `nodes` ({value: node id text}) once started.
    With `users` ({name: password}) only they log in; with `secure_folder`
    it offers Basic256Sha256 SignAndEncrypt only, with a certificate made
    there (`certificate` once started)."""

    def __init__(self, model="plant", users=None, secure_folder=None):
        self.model = model
        self.users = users
        self.secure_folder = secure_folder
        self.certificate = None
        self.port = free_port()
        self.endpoint = "opc.tcp://127.0.0.1:%d/mspc/" % self.port
        self.nodes = {}
        self._ready = threading.Event()
        self._loop = None
        self._stop = None
        self._error = None
        self._thread = threading.Thread(target=self._run, name="opcua server", daemon=True)

    def start(self):
        self._thread.start()
        if not self._ready.wait(START_TIMEOUT_S):
            raise RuntimeError("the OPC UA server did not start within %.0f s"
                               % START_TIMEOUT_S)
        if self._error is not None:
            raise self._error
        return self

    def stop(self):
        if self._loop is not None and self._stop is not None:
            self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(timeout=START_TIMEOUT_S)

    def _run(self):
        self._loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self._loop)
        try:
            self._loop.run_until_complete(self._serve())
        except Exception as error:  # told to start()
            self._error = error
            self._ready.set()
        finally:
            pending = asyncio.all_tasks(self._loop)
            for task in pending:
                task.cancel()
            self._loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
            self._loop.close()

    async def _serve(self):
        from asyncua import Server, ua

        self._stop = asyncio.Event()
        server = Server(user_manager=None if self.users is None
                        else _user_manager(self.users))
        await server.init()
        server.set_endpoint(self.endpoint)
        policies = [ua.SecurityPolicyType.NoSecurity]
        if self.secure_folder is not None:
            key, self.certificate = await make_certificate(self.secure_folder, "server", True)
            await server.load_certificate(str(self.certificate))
            await server.load_private_key(str(key))
            policies = [ua.SecurityPolicyType.Basic256Sha256_SignAndEncrypt]
        server.set_security_policy(policies)
        index = await server.register_namespace("urn:mspcfit:tests")
        folder = await server.nodes.objects.add_object(index, self.model)
        for name, kind in VALUES.items():
            node_id = ua.NodeId("%s.%s" % (self.model, name), index)
            start = ua.Variant(0.0 if kind == "Double" else 0, getattr(ua.VariantType, kind))
            variable = await folder.add_variable(node_id, "%s.%s" % (self.model, name), start)
            await variable.set_writable()
            self.nodes[name] = node_id.to_string()
        async with server:
            self._ready.set()
            await self._stop.wait()


def read_back(endpoint, nodes, timeout_s=10.0, user=None, password=None, security=None):
    """{value: (value, source timestamp)} of `nodes`, read by a client of
    its own (logged in as `user` when given; with `security`, (key,
    certificate, server certificate) files, over Basic256Sha256
    SignAndEncrypt)."""
    from asyncua import Client, ua
    from asyncua.crypto.security_policies import SecurityPolicyBasic256Sha256

    async def read():
        client = Client(endpoint, timeout=timeout_s)
        if user is not None:
            client.set_user(user)
            client.set_password(password)
        if security is not None:
            key, certificate, server_certificate = security
            await client.set_security(SecurityPolicyBasic256Sha256, str(certificate), str(key),
                                      server_certificate=str(server_certificate),
                                      mode=ua.MessageSecurityMode.SignAndEncrypt)
        async with client:
            found = {}
            for name, node_id in nodes.items():
                data = await client.get_node(node_id).read_data_value()
                found[name] = (data.Value.Value, data.SourceTimestamp)
            return found

    return asyncio.run(asyncio.wait_for(read(), timeout_s * 2))
