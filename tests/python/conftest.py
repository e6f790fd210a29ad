"""Fixtures over the private adb server and emulated devices of with_adb.sh."""

from __future__ import annotations

import os
import pathlib
import subprocess
from typing import Iterator, List

import pytest

import ddms


def serials() -> List[str]:
    return os.environ["DDMS_SERIALS"].split(",")


def adb(*args: str) -> str:
    """The adb client against the test's server."""
    return subprocess.run(
        ["adb", "-P", os.environ["DDMS_ADB_PORT"], *args], check=True, capture_output=True, text=True
    ).stdout


@pytest.fixture
def client() -> Iterator[ddms.Client]:
    with ddms.Client(port=int(os.environ["DDMS_ADB_PORT"])) as c:
        yield c


@pytest.fixture
def device(client: ddms.Client) -> ddms.Device:
    return client.device(serials()[0])


@pytest.fixture
def root() -> pathlib.Path:
    """The first device's sandbox: device path /X is root / "X"."""
    return pathlib.Path(os.environ["DDMS_DEVICE_ROOTS"].split(",")[0])
