"""The anonymous user id: SplitMix64 seeding a xoshiro256+ generator, checked against a
plain-integer implementation written here."""
import socket
import uuid
import warnings
from unittest import mock

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from welkor.analytics import wanalytics
from welkor.analytics.wanalytics import Analytics

MASK = 2**64 - 1
GOLDEN = 0x9E3779B97F4A7C15
FIXED_ID = "00000000-0000-4000-8000-0000000004d2"
BIT40 = 1 << 40


def ref_splitmix(state):
    """(new state, output) of one SplitMix64 step, with Python integers."""
    state = (state + GOLDEN) & MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return state, z ^ (z >> 31)


def ref_rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & MASK


def ref_xoshiro(s):
    """(new state, output) of one xoshiro256+ step."""
    s0, s1, s2, s3 = s
    result = (s0 + s3) & MASK
    t = (s1 << 17) & MASK
    s2 ^= s0
    s3 ^= s1
    s1 ^= s2
    s0 ^= s3
    s2 ^= t
    return [s0, s1, s2, ref_rotl(s3, 45)], result


def ref_seed(state):
    s = []
    for _ in range(4):
        state, out = ref_splitmix(state)
        s.append(out)
    return state, s


def ref_derive(address):
    """(user id, splitmix state, xoshiro state) after the derivation."""
    state, s = ref_seed(address)
    s, result = ref_xoshiro(s)
    return str(result), state, s


@pytest.fixture(autouse=True)
def ordinary_machine(monkeypatch):
    monkeypatch.setattr(wanalytics, "__version__", "2.1.0")
    monkeypatch.delenv("ANALYTICS__DEV__TOKEN", raising=False)
    monkeypatch.setattr(socket, "gethostname", lambda: "testhost")


def make(address):
    with mock.patch.object(uuid, "getnode", lambda: address):
        return Analytics()


def ints(values):
    assert all(type(v) is np.uint64 for v in values)
    return [int(v) for v in values]


@pytest.mark.parametrize("address, expected", [
    (0x001122334455, "17224534748704749054"),
    (0, "15757075719729598363"),
])
def test_known_ids(address, expected):
    assert ref_derive(address)[0] == expected
    a = make(address)
    assert a.get_user() == expected
    assert a.mp.people_sets[0][0] == expected


def test_seeding_from_zero_and_wrapping_sum():
    a = make(0)
    a.splitmix_seed = np.uint64(0)
    s = a.s
    assert a.splitmix64_seed() is None
    assert a.s is s
    assert ints(s) == [0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F, 0xF88BB8A8724C81EC]
    before = ints(s)
    assert before[0] + before[3] > MASK  # the output wraps
    out = a.random_next()
    assert type(out) is np.uint64
    assert int(out) == (before[0] + before[3]) & MASK
    assert a.s is s and ints(s) == ref_xoshiro(before)[0]


@settings(max_examples=200, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.integers(0, 2**48 - 1).map(lambda a: a & ~BIT40))
def test_generator_path_matches_reference(address):
    user, state, s = ref_derive(address)
    a = make(address)
    assert a.get_user() == user
    assert type(a.splitmix_seed) is np.uint64
    assert int(a.splitmix_seed) == state == (address + 4 * GOLDEN) & MASK
    assert ints(a.s) == s


@pytest.mark.parametrize("address", [BIT40, 0xFFFFFFFFFFFF, 0x010203040506 | BIT40])
def test_no_hardware_address_gives_fixed_identity(address):
    a = make(address)
    assert a.get_user() == FIXED_ID
    assert not hasattr(a, "s") and not hasattr(a, "splitmix_seed")
    assert a.mp.people_sets == [(FIXED_ID, a.mp.people_sets[0][1])]
    for method in (a.random_next, a.splitmix64_seed, a.splitmix64_next):
        with pytest.raises(AttributeError):
            method()


def test_only_bit_40_clear_takes_generator_path():
    address = 0xFFFFFFFFFFFF & ~BIT40
    a = make(address)
    assert a.get_user() == ref_derive(address)[0]
    assert hasattr(a, "s")


def test_sequences_continue_after_derivation():
    address = 0x001122334455
    _, state, s = ref_derive(address)
    a = make(address)
    state, out = ref_splitmix(state)
    value = a.splitmix64_next()
    assert type(value) is np.uint64 and int(value) == out
    assert int(a.splitmix_seed) == state
    s_before = ints(a.s)
    s, result = ref_xoshiro(s_before)
    assert int(a.random_next()) == result and ints(a.s) == s
    # A new seeding refills s from where the splitmix state stands; it does not reset it.
    state, expected = ref_seed(state)
    a.splitmix64_seed()
    assert ints(a.s) == expected and int(a.splitmix_seed) == state


def test_random_next_rotates_through_the_object():
    a = make(7)
    calls = []
    original = a.rotl

    def spy(spmix, shifter):
        calls.append((type(spmix), shifter))
        return original(spmix, shifter)

    a.rotl = spy
    a.random_next()
    assert calls == [(np.uint64, 45)]


def test_no_numpy_warnings_on_wrap():
    with warnings.catch_warnings(), np.errstate(all="raise"):
        warnings.simplefilter("error")
        a = make(0)  # its first output wraps
        a.splitmix_seed = np.uint64(MASK)
        for _ in range(50):
            a.splitmix64_next()
            a.random_next()


@pytest.mark.parametrize("x, k, expected", [
    (1, 45, 2**45),
    (2**63, 1, 1),
    (1, 63, 2**63),
    (MASK, 17, MASK),
    (0, 45, 0),
    (0x8000000000000001, 1, 3),
    (0x0123456789ABCDEF, 4, 0x123456789ABCDEF0),
])
def test_rotl_values(x, k, expected):
    out = make(5).rotl(np.uint64(x), k)
    assert type(out) is np.uint64 and int(out) == expected == ref_rotl(x, k)


@given(st.integers(0, MASK), st.integers(1, 63))
@settings(suppress_health_check=[HealthCheck.function_scoped_fixture])
def test_rotl_is_rotation(x, k):
    a = make(5)
    rotated = a.rotl(np.uint64(x), k)
    assert int(rotated) == ref_rotl(x, k)
    assert int(a.rotl(rotated, 64 - k)) == x


def test_rotl_arguments():
    a = make(5)
    x = np.uint64(0xDEADBEEF)
    assert a.rotl(a.rotl(x, 45), 19) == x
    assert a.rotl(spmix=np.uint64(1), shifter=45) == 2**45
    assert a.rotl(np.uint64(1), shifter=np.uint8(45)) == 2**45
    # Whole turns leave the value as it is.
    assert a.rotl(x, 0) == x and a.rotl(x, 64) == x
    for args in [(), (x,), (x, 1, 2)]:
        with pytest.raises(TypeError):
            a.rotl(*args)
    with pytest.raises(TypeError):
        a.rotl(x, 1.5)
    with pytest.raises(OverflowError):
        a.rotl(-1, 3)
