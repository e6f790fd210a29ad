"""The binding end to end: the real adb server, the emulated devices."""

from __future__ import annotations

import ctypes
import json
import os
import pathlib
import socket
import subprocess
import threading
import time
from typing import Any, Callable, List, Tuple, Type

import pytest

import ddms
from ddms import _capi, _errors

from conftest import adb, serials


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
        return port


# -- the error mapping --

def test_every_code_has_its_class_and_the_library_knows_it() -> None:
    # The mirrored values must be the library's: ddms_error_text knows each one.
    unknown = _capi.LIB.strerror(-12345)
    for code, cls in _errors.BY_CODE.items():
        assert code < 0 and cls.code == code
        assert _capi.LIB.strerror(code) != unknown, cls.__name__
        error = _errors.error_for(code, b"text")
        assert type(error) is cls and isinstance(error, ddms.Error) and error.message == "text"
    assert type(_errors.error_for(-7, b"")) is ddms.Error


def _push_missing(d: ddms.Device, tmp: pathlib.Path) -> Any:
    return d.push(tmp / "missing", "/data/local/tmp/")


ERROR_CASES: List[Tuple[str, Callable[[ddms.Client, pathlib.Path], Any], Type[ddms.Error], str]] = [
    ("no server", lambda c, t: ddms.Client(port=free_port()).version(), ddms.NoServer, ""),
    ("unknown serial", lambda c, t: c.device("no-such-serial"), ddms.DeviceNotFound, "no-such-serial"),
    ("two devices, none chosen", lambda c, t: c.device(), ddms.MoreThanOneDevice, "more than one"),
    ("missing folder", lambda c, t: c.device(serials()[0]).listdir("/no/such"), ddms.Refused, ""),
    ("missing local file", lambda c, t: _push_missing(c.device(serials()[0]), t), ddms.LocalFileError, "missing"),
    ("shell past its time-out", lambda c, t: c.device(serials()[0]).shell("sleep 5", timeout=0.2), ddms.Timeout, ""),
    ("port out of range", lambda c, t: ddms.Client(port=70000), ddms.InvalidArgument, ""),
]


@pytest.mark.parametrize("name,action,expected,words", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_failures_raise_the_class_of_their_code(
    client: ddms.Client, tmp_path: pathlib.Path, name: str, action: Any, expected: Type[ddms.Error], words: str
) -> None:
    with pytest.raises(expected) as caught:
        action(client, tmp_path)
    assert caught.value.code == expected.code and caught.value.message
    assert words in caught.value.message


# -- the server --

def test_server_queries(client: ddms.Client) -> None:
    assert client.version() >= 31
    listed = client.devices()
    assert sorted(d.serial for d in listed) == sorted(serials())
    first = listed[0]
    assert (first.state, first.model, first.product) == ("device", "ddms", "ddms_emu") and first.transport_id > 0
    by_id = client.device(transport_id=first.transport_id)
    assert by_id.serial == first.serial


def test_kill_server_stops_it() -> None:
    port = free_port()
    subprocess.run(["adb", "-P", str(port), "start-server"], check=True, capture_output=True)
    with ddms.Client(port=port) as c:
        c.kill_server()
        deadline = time.monotonic() + 10
        while True:
            try:
                c.version()
            except ddms.NoServer:
                break
            except ddms.ConnectionLost:
                pass  # the server is going down
            assert time.monotonic() < deadline, "the server still answers"
            time.sleep(0.05)


def test_connect_and_disconnect(client: ddms.Client) -> None:
    serial = serials()[1]
    host, port = serial.rsplit(":", 1)
    assert "disconnected" in client.disconnect(host, int(port))
    assert serial not in [d.serial for d in client.devices()]
    assert "connected" in client.connect(host, int(port))
    client.wait_for(serial, timeout=10)


def test_tracking_sees_a_device_leave_and_come_back(client: ddms.Client) -> None:
    serial = serials()[1]
    with client.track() as tracker:
        first = [tracker.next(timeout=5) for _ in serials()]
        assert all(e is not None and e.kind == "added" and e.initial for e in first)
        assert tracker.next(timeout=0.1) is None
        adb("disconnect", serial)
        event = tracker.next(timeout=10)
        assert event is not None and (event.kind, event.device.serial) == ("removed", serial)
        adb("connect", serial)
        seen: List[Tuple[str, str]] = []
        while not seen or seen[-1] != ("changed", "device") and seen[-1] != ("added", "device"):
            event = tracker.next(timeout=10)
            assert event is not None, seen
            assert event.device.serial == serial
            seen.append((event.kind, event.device.state))
        assert seen[0][0] == "added"
    client.wait_for(serial, timeout=10)


def test_tracker_cancel_from_another_thread_ends_the_iteration(client: ddms.Client) -> None:
    with client.track() as tracker:
        threading.Timer(0.3, tracker.cancel).start()
        events = list(tracker)  # the initial list, then it waits until cancelled
        assert len(events) == len(serials())


# -- shell --

def test_shell_keeps_streams_apart_and_gives_the_exit_code(device: ddms.Device) -> None:
    result = device.shell("echo out; echo err >&2; exit 3")
    assert (result.exit_code, result.stdout, result.stderr) == (3, b"out\n", b"err\n")
    with pytest.raises(ddms.ShellError) as caught:
        result.check()
    assert caught.value.exit_code == 3 and "err" in caught.value.message
    assert device.shell("true").check().exit_code == 0
    assert device.shell("cat", stdin=b"a\0b").stdout == b"a\0b"
    assert device.exec_out("printf 'x\\0\\r\\ny'") == b"x\0\r\ny"


def test_shell_with_a_pty(device: ddms.Device) -> None:
    result = device.shell("test -t 1 && echo tty", pty=True)
    assert result.stdout.strip() == b"tty"


def test_shell_stream_lines_stdin_and_exit(device: ddms.Device) -> None:
    with device.shell_stream("cat; echo done >&2; exit 4") as process:
        process.write(b"one\ntwo")
        process.close_stdin()
        # stdout and stderr are split into lines each; only their interleaving may vary.
        assert sorted(process) == [b"done\n", b"one\n", b"two"]
    with device.shell_stream("echo a; echo b; exit 5") as process:
        assert process.wait(timeout=10) == 5
    with device.shell_stream("printf abc") as process:
        assert list(process.chunks()) == [("stdout", b"abc")]
    with device.shell_stream("sleep 0.5; stty size", pty=True) as process:
        process.resize(30, 100)
        assert b"".join(data for _, data in process.chunks()).strip() == b"30 100"


def test_shell_stream_cancel_from_another_thread(device: ddms.Device) -> None:
    with device.shell_stream("sleep 30") as process:
        threading.Timer(0.2, process.cancel).start()
        with pytest.raises(ddms.Cancelled):
            process.read()


# -- files --

def test_push_and_pull_a_file_and_a_folder(device: ddms.Device, root: pathlib.Path, tmp_path: pathlib.Path) -> None:
    data = os.urandom(300_000)
    (tmp_path / "f.bin").write_bytes(data)
    tree = tmp_path / "tree"
    (tree / "sub").mkdir(parents=True)
    (tree / "a.txt").write_bytes(b"a")
    (tree / "sub" / "b.txt").write_bytes(b"bb")
    calls: List[Tuple[int, int]] = []
    report = device.push(tmp_path / "f.bin", "/data/local/tmp/f.bin", progress=lambda d, t: calls.append((d, t)))
    assert (root / "data/local/tmp/f.bin").read_bytes() == data
    assert report.transferred == 1 and report.bytes == len(data)
    assert calls and calls[-1] == (len(data), len(data)) and calls == sorted(calls)
    device.push(tree, "/data/local/tmp/")
    assert (root / "data/local/tmp/tree/sub/b.txt").read_bytes() == b"bb"

    out = tmp_path / "back"
    out.mkdir()
    device.pull("/data/local/tmp/f.bin", out / "f.bin")
    report = device.pull("/data/local/tmp/tree", out)
    assert (out / "f.bin").read_bytes() == data
    assert (out / "tree/a.txt").read_bytes() == b"a" and (out / "tree/sub/b.txt").read_bytes() == b"bb"
    assert report.transferred == 2 and {f.remote for f in report.files} >= {"/data/local/tmp/tree/a.txt"}


def test_progress_returning_false_cancels(device: ddms.Device, root: pathlib.Path, tmp_path: pathlib.Path) -> None:
    (root / "data/local/tmp/big.bin").write_bytes(os.urandom(8 << 20))
    seen: List[int] = []

    def stop_early(done: int, total: int) -> bool:
        seen.append(done)
        return done < (1 << 20)

    with pytest.raises(ddms.Cancelled):
        device.pull("/data/local/tmp/big.bin", tmp_path / "big.bin", progress=stop_early)
    assert seen and seen[-1] < (8 << 20)
    with pytest.raises(ddms.Cancelled):
        device.push(root / "data/local/tmp/big.bin", "/data/local/tmp/up.bin", progress=lambda d, t: False)

    def boom(done: int, total: int) -> bool:
        raise KeyError("from the callback")

    with pytest.raises(KeyError):
        device.pull("/data/local/tmp/big.bin", tmp_path / "big2.bin", progress=boom)
    # The session after a cancel works.
    assert device.exists("/data/local/tmp/big.bin")


def test_device_cancel_from_another_thread(device: ddms.Device, root: pathlib.Path, tmp_path: pathlib.Path) -> None:
    (root / "data/local/tmp/slow.bin").write_bytes(os.urandom(8 << 20))
    started = threading.Event()

    def slowly(done: int, total: int) -> bool:
        started.set()
        time.sleep(0.01)  # keeps the pull running while the other thread cancels
        return True

    def cancel_once_running() -> None:
        started.wait(10)
        device.cancel()

    canceller = threading.Thread(target=cancel_once_running)
    canceller.start()
    with pytest.raises(ddms.Cancelled):
        device.pull("/data/local/tmp/slow.bin", tmp_path / "slow.bin", progress=slowly)
    canceller.join()
    assert not (tmp_path / "slow.bin").exists()
    assert device.stat("/data/local/tmp/slow.bin").size == 8 << 20  # the next call is not cancelled


def test_stat_listdir_exists(device: ddms.Device, root: pathlib.Path) -> None:
    folder = root / "data/local/tmp/listing"
    folder.mkdir()
    (folder / "x").write_bytes(b"12345")
    (folder / "d").mkdir()
    assert sorted(device.listdir("/data/local/tmp/listing")) == ["d", "x"]
    st = device.stat("/data/local/tmp/listing/x")
    assert st.size == 5 and st.is_file() and not st.is_dir()
    assert device.stat("/data/local/tmp/listing/d").is_dir()
    assert device.exists("/data/local/tmp/listing/x") and not device.exists("/data/local/tmp/listing/nope")
    with pytest.raises(FileNotFoundError):
        device.stat("/data/local/tmp/listing/nope")


def test_two_pulls_on_two_threads_release_the_gil(client: ddms.Client, root: pathlib.Path, tmp_path: pathlib.Path) -> None:
    data = os.urandom(32 << 20)
    (root / "data/local/tmp/gil.bin").write_bytes(data)
    errors: List[BaseException] = []

    def pull(index: int) -> None:
        try:
            with ddms.Client(port=int(os.environ["DDMS_ADB_PORT"])) as own:
                own.device(serials()[0]).pull("/data/local/tmp/gil.bin", tmp_path / ("t%d.bin" % index))
        except BaseException as error:
            errors.append(error)

    ticks = 0
    running = True

    def ticker() -> None:
        nonlocal ticks
        while running:
            ticks += 1
            time.sleep(0.001)

    tick_thread = threading.Thread(target=ticker)
    tick_thread.start()
    try:
        before = ticks
        # One pull on this thread with no Python callback: only a released GIL lets the ticker run.
        client.device(serials()[0]).pull("/data/local/tmp/gil.bin", tmp_path / "main.bin")
        during = ticks - before
        threads = [threading.Thread(target=pull, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        running = False
        tick_thread.join()
    assert not errors, errors
    assert during >= 2, "the GIL was held across the pull"
    for name in ("main.bin", "t0.bin", "t1.bin"):
        assert (tmp_path / name).read_bytes() == data


# -- packages --

def test_install_uninstall_and_listing(device: ddms.Device, tmp_path: pathlib.Path) -> None:
    apk = tmp_path / "app.apk"
    apk.write_bytes(b'package="org.example.py" versionCode="3"' + bytes(200_000))
    sent: List[int] = []
    for streamed in (None, False):
        device.install(apk, replace=True, streamed=streamed, progress=lambda s, t: sent.append(s))
    assert sent and sent[-1] == apk.stat().st_size
    assert device.is_installed("org.example.py")
    assert "org.example.py" in device.list_packages()
    assert device.list_packages("example") == ["org.example.py"]
    base, split = tmp_path / "base.apk", tmp_path / "split.apk"
    base.write_bytes(b'package="org.example.split"')
    split.write_bytes(b"split")
    device.install([base, split])
    assert device.is_installed("org.example.split")
    device.uninstall("org.example.py")
    assert not device.is_installed("org.example.py")


def test_install_failure_carries_the_reason(device: ddms.Device, tmp_path: pathlib.Path) -> None:
    apk = tmp_path / "test-only.apk"
    apk.write_bytes(b'package="org.example.t" testOnly="true"')
    with pytest.raises(ddms.InstallError) as caught:
        device.install(apk)
    assert caught.value.reason == "INSTALL_FAILED_TEST_ONLY" and isinstance(caught.value, ddms.Refused)
    device.install(apk, test=True)
    cancelled = tmp_path / "big.apk"
    cancelled.write_bytes(bytes(4 << 20))
    with pytest.raises(ddms.Cancelled):
        device.install(cancelled, progress=lambda s, t: False)


# -- forwards, device state --

def test_forward_and_reverse(device: ddms.Device, client: ddms.Client) -> None:
    port = device.forward("tcp:0", "tcp:7000")
    assert port is not None and port > 0
    assert [(f.local, f.remote) for f in device.forward_list()] == [("tcp:%d" % port, "tcp:7000")]
    with pytest.raises(ddms.Refused):
        device.forward("tcp:%d" % port, "tcp:7001", no_rebind=True)
    device.forward_remove("tcp:%d" % port)
    assert device.forward_list() == []
    device.reverse("tcp:7100", "tcp:7200")
    assert [(r.local, r.remote) for r in device.reverse_list()] == [("tcp:7100", "tcp:7200")]
    device.reverse_remove("tcp:7100")
    device.reverse("tcp:7101", "tcp:7200")
    device.reverse_remove_all()
    assert device.reverse_list() == []


def test_reverse_served_over_a_direct_connection(client: ddms.Client, device: ddms.Device) -> None:
    """Straight to the device the binding serves its reverses; through the server there is nothing to serve."""
    with pytest.raises(ddms.NotSupported):
        device.reverse_serve(timeout=0)
    if ddms.direct_crypto() is None:
        pytest.skip("built without the direct transport")
    direct = client.device("direct:127.0.0.1:" + os.environ["DDMS_DEVICE_PORTS"].split(",")[0])
    host = socket.socket()
    host.bind(("127.0.0.1", 0))
    host.listen(1)
    host.settimeout(20)
    try:
        port = direct.reverse("tcp:0", "tcp:%d" % host.getsockname()[1])
    except ddms.NotSupported:
        pytest.skip("built without the direct transport")
    assert port is not None
    stop = threading.Event()
    errors: List[BaseException] = []

    def serve() -> None:
        try:
            direct.reverse_serve(keep_going=lambda: not stop.is_set())
        except BaseException as error:
            errors.append(error)

    server = threading.Thread(target=serve)
    server.start()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as on_device:
            on_device.sendall(b"ping")
            here, _ = host.accept()
            with here:
                here.settimeout(20)
                assert here.recv(4) == b"ping"
                here.sendall(b"pong")
            assert on_device.recv(4) == b"pong"
            assert on_device.recv(1) == b""  # the host socket closed: the device's side ends
    finally:
        stop.set()
        server.join()
        host.close()
    assert [type(e) for e in errors] == [ddms.Cancelled]


def test_device_queries(device: ddms.Device) -> None:
    assert device.getprop("ro.product.model") == "ddms"
    assert "shell_v2" in device.features()
    assert device.state() == "device"
    device.wait_for("device", timeout=5)
    png = device.screencap()
    assert png.startswith(b"\x89PNG\r\n\x1a\n")


def test_root_unroot_remount_and_reboot(device: ddms.Device) -> None:
    assert "already running as root" in device.root()
    assert "remount succeeded" in device.remount()
    assert "restarting adbd as non root" in device.unroot()
    device.wait_for("device", timeout=20)
    assert "Not running as root" in device.remount()
    assert "restarting adbd as root" in device.root()
    device.wait_for("device", timeout=20)
    device.reboot(wait=True, timeout=20)  # until the server dropped the device and has it back
    log = pathlib.Path(os.environ["DDMS_DEVICE_LOGS"].split(",")[0]).read_text()
    assert '"service":"reboot:"' in log


def test_logcat_lines(device: ddms.Device) -> None:
    device.shell("log -t PyTest hello-from-python").check()
    with device.logcat(dump=True) as log:
        lines = list(log)
    assert any("hello-from-python" in line for line in lines), lines[-5:]


def _last_sync_done(path: str) -> Any:
    """The first device's log entry for the last file it received at `path`."""
    log = pathlib.Path(os.environ["DDMS_DEVICE_LOGS"].split(",")[0])
    done = [e for e in map(json.loads, log.read_text().splitlines()) if e.get("sync") == "DONE" and e.get("path") == path]
    return done[-1]


@pytest.mark.parametrize("choice", ["any", "none", "zstd", "lz4", "brotli"])
def test_push_and_pull_with_each_compression(
    device: ddms.Device, root: pathlib.Path, tmp_path: pathlib.Path, choice: str
) -> None:
    built = ddms.compression_built_in()
    data = b"".join(b"%06d I ActivityManager: line of a log\n" % i for i in range(20_000))
    (tmp_path / "log.txt").write_bytes(data)
    if choice not in ("any", "none") and choice not in built:
        with pytest.raises(ddms.NotSupported):
            device.push(tmp_path / "log.txt", "/data/local/tmp/log.txt", compression=choice)
        return
    device.push(tmp_path / "log.txt", "/data/local/tmp/log.txt", compression=choice)
    assert (root / "data/local/tmp/log.txt").read_bytes() == data
    went = _last_sync_done("/data/local/tmp/log.txt").get("compression")
    expected = built[0] if choice == "any" and built else choice if choice != "any" else "none"
    assert went == expected
    device.pull("/data/local/tmp/log.txt", tmp_path / "back.txt", compression=choice)
    assert (tmp_path / "back.txt").read_bytes() == data
    with pytest.raises(ValueError):
        device.push(tmp_path / "log.txt", "/data/local/tmp/", compression="gzip")
