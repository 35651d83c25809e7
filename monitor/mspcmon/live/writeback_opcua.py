"""The write-back target of an OPC UA server: each row's values written to
the configured nodes as values with the row's instant as their source
timestamp (asyncua, CPython 3.10 or newer: the `opcua` extra).

Idempotent as OPC UA allows: a row written again writes the same values
with the same source timestamps; a node's value is as after one write, but
a server that historizes its nodes may keep the repeated sample as a second
entry of the same source timestamp and value (a kill -9 between a write and
its mark repeats at most one batch). A revised row writes its new values at
its own, older, instant. Every batch is written on one session, kept open
between batches and opened again after a failure; every step (connecting,
securing, each write) ends by the deadline of the batch.

Settings ("writeback": {"opcua": {...}}):
    "endpoint"      "opc.tcp://host:port[/path]" (required; no user in it)
    "nodes"         {"T2": "ns=2;s=reactor.T2", ...}: the node id of each
                    value written (a value without one is not written)
    "security"      {"mode": "None" | "Sign" | "SignAndEncrypt",
                     "policy": "Basic256Sha256" | "Aes128Sha256RsaOaep" |
                               "Aes256Sha256RsaPss",
                     "certificate": file, "private_key": file,
                     "server_certificate": file}   (default mode "None")
    "user"          the user name of the session (default: anonymous)
    "password" or "password_env"   the password, or the name of the
                    environment variable that holds it; it is never logged
                    nor written to the store
    "timeout_s"     the deadline of one batch (default 10 s)
"""
import asyncio
import datetime
import importlib
import os
import re

from mspcmon.live import target_threads, writeback_settings

_POLICIES = ("Basic256Sha256", "Aes128Sha256RsaOaep", "Aes256Sha256RsaPss")
_MODES = ("None", "Sign", "SignAndEncrypt")
_ENDPOINT = re.compile(r"^opc\.tcp://[^/@\s]+(/\S*)?$")
_ENV_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]{0,127}$")
_EPOCH = datetime.datetime(1970, 1, 1)
_INTEGER_VALUES = ("alarm", "top")


def _asyncua():
    """The asyncua package; WritebackSettingsError when it is not installed."""
    try:
        return importlib.import_module("asyncua")
    except ImportError:
        raise writeback_settings.WritebackSettingsError(
            "OPC UA write-back needs the asyncua package (CPython 3.10 or newer: "
            "pip install mspcfit[opcua])")


class OpcUaSettings(object):
    """The settings of one OPC UA target; the password is kept here only,
    and out of repr."""

    def __init__(self, endpoint, nodes, mode, policy, files, user, password, timeout_s):
        self.endpoint = endpoint
        self.nodes = nodes
        self.mode = mode
        self.policy = policy
        self.files = files
        self.user = user
        self._password = password
        self.timeout_s = timeout_s

    def password(self):
        return self._password

    def __repr__(self):
        return "OpcUaSettings(%r, user=%r)" % (self.endpoint, self.user)


def _security(value, base, where):
    if value is None:
        return "None", None, {}
    if not isinstance(value, dict):
        raise writeback_settings.WritebackSettingsError("%s: 'security' must be an object" % where)
    writeback_settings.unknown_keys(value, ("mode", "policy", "certificate", "private_key",
                               "server_certificate"), where + ".security")
    mode = value.get("mode", "None")
    if mode not in _MODES:
        raise writeback_settings.WritebackSettingsError("%s.security: 'mode' is %r, expected one of %s"
                                               % (where, mode, ", ".join(_MODES)))
    if mode == "None":
        return mode, None, {}
    policy = value.get("policy")
    if policy not in _POLICIES:
        raise writeback_settings.WritebackSettingsError("%s.security: 'policy' is %r, expected one of %s"
                                               % (where, policy, ", ".join(_POLICIES)))
    files = {}
    for key in ("certificate", "private_key", "server_certificate"):
        name = value.get(key)
        if name is None and key != "server_certificate":
            raise writeback_settings.WritebackSettingsError("%s.security: mode %s needs %r"
                                                   % (where, mode, key))
        if name is None:
            continue
        if not isinstance(name, str) or not name:
            raise writeback_settings.WritebackSettingsError("%s.security: %r must be a file name"
                                                   % (where, key))
        files[key] = name if os.path.isabs(name) else os.path.join(base, name)
    return mode, policy, files


def parse(value, base, where):
    if not isinstance(value, dict):
        raise writeback_settings.WritebackSettingsError("%s must be an object, got %r" % (where, value))
    writeback_settings.unknown_keys(value, ("endpoint", "nodes", "security", "user", "password",
                               "password_env", "timeout_s"), where)
    endpoint = value.get("endpoint")
    if not isinstance(endpoint, str) or not _ENDPOINT.match(endpoint):
        raise writeback_settings.WritebackSettingsError(
            "%s: 'endpoint' is %r, expected opc.tcp://host:port (no user name or password in "
            "it: those are 'user' and 'password_env')" % (where, endpoint))
    ua = _asyncua().ua

    def node_refusal(text):
        try:
            ua.NodeId.from_string(text)
        except Exception as error:  # asyncua says why in its own words
            return "not an OPC UA node id such as 'ns=2;s=reactor.T2' (%s)" % error
        return None

    nodes = writeback_settings.value_names(value, where, "nodes", None, node_refusal)
    mode, policy, files = _security(value.get("security"), base, where)
    user = value.get("user")
    if user is not None and (not isinstance(user, str) or not user):
        raise writeback_settings.WritebackSettingsError("%s: 'user' must be a non-empty text" % where)
    if "password" in value and "password_env" in value:
        raise writeback_settings.WritebackSettingsError("%s: give 'password' or 'password_env', not "
                                               "both" % where)
    password = value.get("password")
    if "password_env" in value:
        name = value["password_env"]
        if not isinstance(name, str) or not _ENV_NAME.match(name):
            raise writeback_settings.WritebackSettingsError(
                "%s: 'password_env' is %r, expected the name of an environment variable"
                % (where, name))
        password = writeback_settings.environment_secret(name, where)
    elif password is not None and not isinstance(password, str):
        raise writeback_settings.WritebackSettingsError("%s: 'password' must be a text" % where)
    if password is not None and user is None:
        raise writeback_settings.WritebackSettingsError("%s: a password needs a 'user'" % where)
    return OpcUaSettings(endpoint, nodes, mode, policy, files, user, password,
                         writeback_settings.timeout_s(value, where))


def _source_time(t_ms):
    return _EPOCH + datetime.timedelta(milliseconds=int(t_ms))


class OpcUaTarget(object):
    """An OPC UA server as the write-back target of one model, on an event
    loop of its own in the target's thread."""

    kind = "opcua"

    def __init__(self, model, settings):
        self.model = model
        self.settings = settings
        self.name = settings.endpoint
        self.key = "opcua:%s:%s" % (model, settings.endpoint)
        self._loop = None
        self._client = None
        self._task = None

    def write(self, values):
        """Writes `values` by the deadline; DeliveryError when it fails."""
        if self._loop is None:
            self._loop = asyncio.new_event_loop()
            asyncio.set_event_loop(self._loop)
        self._task = self._loop.create_task(
            asyncio.wait_for(self._write(values), self.settings.timeout_s))
        try:
            self._loop.run_until_complete(self._task)
        except (asyncio.TimeoutError, asyncio.CancelledError):
            self._drop_session()
            raise target_threads.DeliveryError("writing to %s did not end by its deadline"
                                               % self.name)
        except Exception as error:  # asyncua's errors, the socket's
            self._drop_session()
            raise target_threads.DeliveryError("writing to %s failed: %s" % (
                self.name, self._without_secret(str(error) or type(error).__name__)))
        finally:
            self._task = None

    def _without_secret(self, text):
        password = self.settings.password()
        return text.replace(password, "***") if password else text

    async def _session(self):
        if self._client is not None:
            return self._client
        asyncua = _asyncua()
        client = asyncua.Client(self.settings.endpoint, timeout=self.settings.timeout_s)
        if self.settings.user is not None:
            client.set_user(self.settings.user)
        if self.settings.password() is not None:
            client.set_password(self.settings.password())
        if self.settings.mode != "None":
            policies = importlib.import_module("asyncua.crypto.security_policies")
            files = self.settings.files
            await client.set_security(
                getattr(policies, "SecurityPolicy" + self.settings.policy),
                files["certificate"], files["private_key"],
                server_certificate=files.get("server_certificate"),
                mode=getattr(asyncua.ua.MessageSecurityMode, self.settings.mode))
        await client.connect()
        self._client = client
        return client

    async def _write(self, values):
        ua = _asyncua().ua
        client = await self._session()
        order = [name for name in writeback_settings.VALUES if name in self.settings.nodes]
        nodes = {name: client.get_node(self.settings.nodes[name]) for name in order}
        for t_ms, row in values:
            written = [name for name in order if row[name] is not None]
            if not written:
                continue
            when = _source_time(t_ms)
            data = [ua.DataValue(
                Value=ua.Variant(int(row[name]), ua.VariantType.Int32)
                if name in _INTEGER_VALUES else ua.Variant(float(row[name]),
                                                           ua.VariantType.Double),
                SourceTimestamp=when) for name in written]
            await client.write_values([nodes[name] for name in written], data)

    def _drop_session(self):
        """Closes the session after a failure; the next batch opens one."""
        client, self._client = self._client, None
        if client is None or self._loop is None:
            return
        try:
            self._loop.run_until_complete(asyncio.wait_for(client.disconnect(), 2.0))
        except Exception:  # it is gone already, or will be when the server notices
            pass

    def finish(self):
        """Closes the session and the event loop (in the target's thread, as
        it ends)."""
        self._drop_session()
        loop, self._loop = self._loop, None
        if loop is None:
            return
        # What asyncua left running (a failed connection's reader) ends first.
        pending = [task for task in asyncio.all_tasks(loop) if not task.done()]
        for task in pending:
            task.cancel()
        loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        loop.close()

    def cancel(self):
        """Cancels a batch under way (from the thread that stops the targets)."""
        loop, task = self._loop, self._task
        if loop is not None and task is not None:
            loop.call_soon_threadsafe(task.cancel)
