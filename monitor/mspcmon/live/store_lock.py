"""One watcher per store: the watcher holds the lock file beside its store
("<store>.lock") open and locked for as long as it runs, with its process
id written in it; a second watcher of the same store is refused at start,
told the store's path and the holder's process id.

The lock is the operating system's own lock on the open file (flock on
POSIX, a byte-range lock of msvcrt.locking on Windows), so that it goes
with the process however that ends (kill -9, a crash, a power cut): no
stale lock is ever left to clear by hand. The file itself stays (deleting
it would let two watchers lock two different files of the same name).
"""
import os

try:
    import msvcrt
except ImportError:  # POSIX
    msvcrt = None
    import fcntl

# Windows locks a byte range and refuses to read a locked one: the lock
# takes a byte far past the process id, which stays readable.
_LOCKED_BYTE = 1 << 30


class StoreBusy(Exception):
    """Another watcher holds the store; the message is one line naming the
    store and that watcher's process id."""


def lock_path(store_path):
    return str(store_path) + ".lock"


def _try_lock(fd):
    """True when the lock of `fd` was taken, False when another holds it."""
    try:
        if msvcrt is not None:
            os.lseek(fd, _LOCKED_BYTE, os.SEEK_SET)
            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
        else:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:  # BlockingIOError on POSIX, PermissionError on Windows
        return False
    return True


def _holder(fd):
    """The process id the lock file names, as text ("unknown" when none is
    written yet)."""
    os.lseek(fd, 0, os.SEEK_SET)
    text = os.read(fd, 64).decode("ascii", "replace").strip()
    return text if text.isdigit() else "unknown"


class StoreLock(object):
    """The lock of one store, held from hold() until release()."""

    def __init__(self, store_path, fd):
        self.store_path = store_path
        self._fd = fd

    def release(self):
        if self._fd is None:
            return
        try:
            if msvcrt is not None:
                os.lseek(self._fd, _LOCKED_BYTE, os.SEEK_SET)
                msvcrt.locking(self._fd, msvcrt.LK_UNLCK, 1)
            else:
                fcntl.flock(self._fd, fcntl.LOCK_UN)
        finally:
            os.close(self._fd)
            self._fd = None


def hold(store_path):
    """The StoreLock of `store_path`; StoreBusy when another watcher holds
    it, OSError when the lock file cannot be made."""
    path = lock_path(store_path)
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        if not _try_lock(fd):
            raise StoreBusy("%s: another watcher (process %s) is watching into this store; "
                            "stop it or give this one another store" % (store_path, _holder(fd)))
        os.lseek(fd, 0, os.SEEK_SET)
        os.ftruncate(fd, 0)
        os.write(fd, ("%d\n" % os.getpid()).encode("ascii"))
    except BaseException:
        os.close(fd)
        raise
    return StoreLock(store_path, fd)
