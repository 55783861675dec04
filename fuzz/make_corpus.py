#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/.

Each target decodes its bytes with FuzzInput (little-endian numbers read from the front);
the encoders here follow the decoders in the targets. Run it again after changing a decoder
and commit what it writes; inputs that reproduce a finding are kept by hand and not touched.
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u8(v):
    return struct.pack("<B", v & 0xFF)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def words(*ws):
    return b"".join(u16(w) for w in ws)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# fuzz_deviceiocontrol ---------------------------------------------------------------

CODES = {206: 0, 210: 1, 310: 2, 320: 3, 801: 4, 803: 5, 0: 6}


def dic_header(rounds=0, detached=False, request_result=77, base=100):
    return u8((1 if detached else 0) | (rounds << 1)) + u8(request_result) + u16(base)


def length(mode, value):
    """The bytes a length mode reads: 0 whole buffer, 1 part (U16), 2 negative (U32), 3 small (U8)."""
    if mode == 0:
        return b""
    if mode == 1:
        return u16(value)
    if mode == 2:
        return u32(value)  # the length is -1 - (value & 0x7FFFFFFF)
    return u8(value)


def request(code, data=b"", out_size=0, in_mode=0, in_value=0, out_mode=0, out_value=0,
            in_null=False, out_null=False, in_size=None):
    pick = u8(CODES[code]) if code in CODES else u8(7) + u32(code)
    flags = (1 if in_null else 0) | (2 if out_null else 0) | (in_mode << 2) | (out_mode << 4)
    size = len(data) if in_size is None else in_size
    return (u8(0) + pick + u8(flags) + u16(size) + u16(out_size) + length(in_mode, in_value) +
            length(out_mode, out_value) + data.ljust(size, b"\0"))


def poll(base):
    return u8(1) + words(*[base + i for i in range(48)])


def answer(own=True, echo=0):
    return u8(2) + u8(1 if own else 0) + u16(echo)


def fail(kind=0):
    return u8(3) + u8(kind)


def reopen(close=True, open_fails=False):
    return u8(4) + u8((1 if close else 0) | (2 if open_fails else 0))


def sized_snapshot(short_by_one=False):
    return u8(5) + u8(1 if short_by_one else 0)


def deviceiocontrol():
    t = "fuzz_deviceiocontrol"
    write(t, "write_single_confirmed_then_reported",
          dic_header(rounds=1) + request(206, words(40, 7)) + answer() + request(0, out_size=4))
    write(t, "write_single_refused_then_reported",
          dic_header() + request(206, words(40, 7, 99, 98)) + answer(own=False, echo=8) + request(0, out_size=8))
    write(t, "write_single_inlen_3_starts_nothing",
          dic_header() + request(206, words(40, 7), in_mode=3, in_value=3) + request(0, out_size=4))
    write(t, "write_single_null_in_starts_nothing", dic_header() + request(206, words(40, 7), in_null=True))
    write(t, "write_single_negative_inlen", dic_header() + request(206, words(40, 7), in_mode=2, in_value=0))
    write(t, "write_many_confirmed",
          dic_header() + request(210, words(100, 1, 2, 3)) + answer() + request(0, out_size=4))
    write(t, "write_many_odd_inlen_7",
          dic_header() + request(210, words(100, 1, 2, 3), in_mode=1, in_value=7) + answer(own=False, echo=3))
    write(t, "write_many_too_many_registers", dic_header() + request(210, words(*range(125))))
    write(t, "write_pending_then_poll_and_timeout",
          dic_header() + request(206, words(1, 2)) + poll(5) + fail() + request(0, out_size=4))
    write(t, "json_request_handed_on", dic_header() + request(310, b'{"signal_id": 3}', out_size=16))
    write(t, "json_request_unclosed_object", dic_header() + request(310, b'{"a": 1', out_size=16))
    write(t, "json_request_negative_inlen", dic_header() + request(310, b"{}", in_mode=2, in_value=5))
    write(t, "json_request_null_in", dic_header() + request(310, b"{}", in_null=True))
    write(t, "json_request_deep_nesting", dic_header() + request(310, b"[" * 1100))
    write(t, "request_320_handed_on", dic_header() + request(320, words(1, 2), out_size=8))
    write(t, "requests_310_320_after_confirmed_write",
          dic_header() + request(206, words(40, 7)) + answer() + request(320, out_size=4) + request(0, out_size=4) +
          request(206, words(40, 7)) + answer() + request(310, b"[1]") + request(0, out_size=4))
    write(t, "snapshot_text_before_any_round", dic_header() + request(801, out_size=64))
    write(t, "snapshot_text_fits", dic_header(rounds=2) + request(801, out_size=2048))
    write(t, "snapshot_text_too_small",
          dic_header(rounds=1) + request(801, out_size=2048, out_mode=1, out_value=20) + request(801, out_size=8))
    write(t, "snapshot_text_exact_size_and_one_short",
          dic_header(rounds=1) + sized_snapshot() + sized_snapshot(short_by_one=True) + poll(7) + sized_snapshot())
    write(t, "snapshot_text_null_out", dic_header(rounds=1) + request(801, out_size=2048, out_null=True))
    write(t, "snapshot_text_negative_outlen",
          dic_header(rounds=1) + request(801, out_size=2048, out_mode=2, out_value=0))
    write(t, "snapshot_text_after_new_round",
          dic_header(rounds=1) + request(801, out_size=2048) + poll(60000) + request(801, out_size=2048))
    write(t, "snapshot_pointer", dic_header(rounds=1) + request(803, out_size=8) + request(803, out_size=16))
    write(t, "snapshot_pointer_outlen_3", dic_header() + request(803, out_size=8, out_mode=3, out_value=3))
    write(t, "snapshot_pointer_negative_outlen", dic_header() + request(803, out_size=8, out_mode=2, out_value=9))
    write(t, "outcome_code_0_outlen_3", dic_header() + request(0, out_size=3))
    write(t, "outcome_code_0_null_out", dic_header() + request(0, out_size=4, out_null=True))
    write(t, "outcome_other_codes",
          dic_header() + request(99999, out_size=4) + request(-1, out_size=4, out_mode=2, out_value=0) +
          request(-2147483648, b"xy", out_size=4))
    write(t, "detached_device",
          dic_header(rounds=1, detached=True) + request(206, words(40, 7)) + request(320, out_size=4) +
          request(0, out_size=4) + request(801, out_size=2048))
    write(t, "port_closed_and_refusing",
          dic_header() + reopen(close=True, open_fails=True) + request(206, words(40, 7)) + poll(1) +
          reopen(close=False, open_fails=False) + poll(2) + request(801, out_size=2048))


# fuzz_process_payload ---------------------------------------------------------------

PAYLOAD_CODES = {11: 0, 206: 1, 210: 2, 310: 3, 320: 4}


def direct(code, expect, resp, outcome=0, table=0, count=48):
    pick = u8(PAYLOAD_CODES[code]) if code in PAYLOAD_CODES else u8(5) + u32(code)
    if expect == -1:
        exp = u8(0)
    elif 0 <= expect <= 0xFFFF:
        exp = u8(1) + u16(expect)
    else:
        exp = u8(2) + u32(expect)
    return u8(0) + pick + exp + u8(outcome) + u8(table) + u32(count) + u8(len(resp)) + words(*resp)


def start_read():
    return u8(1)


def write_one(address, value):
    return u8(2) + u16(address) + u16(value)


def write_many(address, values, odd=False):
    return u8(3) + u8(len(values)) + words(address, *values) + u8(1 if odd else 0)


def pdu(data):
    return u8(4) + u8(len(data)) + data


def be(*ws):
    return b"".join(struct.pack(">H", w) for w in ws)


def process_payload():
    t = "fuzz_process_payload"
    read_words = list(range(200, 248))
    write(t, "direct_read_completes_round", direct(11, -1, read_words))
    write(t, "direct_single_write_match_and_miss",
          direct(206, 500, [500, 40], table=1, count=2) + direct(206, 500, [501, 40], table=1, count=2))
    write(t, "direct_multiple_write_cases",
          direct(210, 4, [16, 4, 100], table=2, count=3) + direct(210, 4, [16, 3, 100], table=2, count=3) +
          direct(210, 4, [17, 4, 100], table=2, count=3))
    write(t, "direct_initial_expect_never_matches", direct(206, -1, [0xFFFF]) + direct(210, -1, [16, 0xFFFF]))
    write(t, "direct_unhandled_codes",
          direct(310, 3, [3], outcome=1) + direct(320, 3, [3], outcome=2) + direct(12345, 0, [0], outcome=0) +
          direct(-7, 0, [], table=2, count=0xFFFFFFFF))
    write(t, "read_answered", start_read() + pdu(bytes([3, 96]) + be(*read_words)))
    write(t, "read_answer_wrong_byte_count", start_read() + pdu(bytes([3, 94]) + be(*read_words[:47])))
    write(t, "read_answer_exception", start_read() + pdu(bytes([0x83, 2])))
    write(t, "read_answer_exception_too_long", start_read() + pdu(bytes([0x83, 2, 0])))
    write(t, "read_answer_empty", start_read() + pdu(b""))
    write(t, "single_write_echoed", write_one(40, 7) + pdu(bytes([6]) + be(40, 7)))
    write(t, "single_write_other_value", write_one(40, 7) + pdu(bytes([6]) + be(40, 8)))
    write(t, "single_write_wrong_address", write_one(40, 7) + pdu(bytes([6]) + be(41, 7)))
    write(t, "multiple_write_echoed", write_many(100, [1, 2, 3]) + pdu(bytes([16]) + be(100, 3)))
    write(t, "multiple_write_odd_inlen_echoed", write_many(100, [1, 2, 3], odd=True) + pdu(bytes([16]) + be(100, 2)))
    write(t, "multiple_write_other_count", write_many(100, [1, 2, 3]) + pdu(bytes([16]) + be(100, 4)))
    write(t, "multiple_write_answered_as_single", write_many(100, [1, 2, 3]) + pdu(bytes([6]) + be(100, 3)))
    write(t, "write_answer_under_read_code",
          write_one(40, 7) + start_read() + pdu(bytes([6]) + be(40, 7)) + pdu(bytes([3, 96]) + be(*read_words)))
    write(t, "write_then_failure", write_one(40, 7) + u8(5) + u8(0) + write_many(1, [9]) + u8(5) + u8(3))


# fuzz_loadfromcache -----------------------------------------------------------------

def record(data_id, base):
    return u32(data_id) + words(*[base + i for i in range(48)]) + bytes([0xE8, 0x07, 1, 2, 3, 4, 5])


def loadfromcache():
    t = "fuzz_loadfromcache"
    r = record(0xDEADBEEF, 1000)
    write(t, "bytes_107", u8(0) + u32(0) + r)
    write(t, "string_107", u8(1) + u32(0) + r)
    write(t, "bytes_106", u8(0) + u32(0) + r[:106])
    write(t, "bytes_108", u8(0) + u32(0) + r + b"\0")
    write(t, "string_0", u8(1) + u32(0))
    write(t, "length_negative", u8(2) + u32(-107) + r)
    write(t, "length_107_of_more_bytes", u8(2) + u32(107) + r + b"\x01" * 20)
    write(t, "after_a_round_bytes_107", u8(4) + u32(5) + r)
    write(t, "after_a_round_bytes_106", u8(5) + u32(5) + r[:106])


# fuzz_initsetting -------------------------------------------------------------------

def initsetting():
    t = "fuzz_initsetting"
    signals = {
        "k1": {"SignalName": "Ua high", "NMAlarmID": 1001, "ID": 7},
        "k2": {"SignalName": "Ia", "NMAlarmID": "1002", "ID": "8", "SignalNumber": 3},
        "b": {"SignalNumber": 1},
        "a": {},
        "n": 5,
        "s": "text",
    }
    cases = {
        "b_mode_text_3": {"appSetting": {"b_mode": "3"}, "thresholdSetting": signals},
        "b_mode_number_3": {"appSetting": {"b_mode": 3}, "thresholdSetting": signals},
        "b_mode_text_2x": {"appSetting": {"b_mode": "2x"}},
        "b_mode_text_abc": {"appSetting": {"b_mode": "abc"}},
        "b_mode_empty_text": {"appSetting": {"b_mode": ""}},
        "b_mode_null": {"appSetting": {"b_mode": None}, "thresholdSetting": signals},
        "b_mode_true": {"appSetting": {"b_mode": True}},
        "b_mode_array": {"appSetting": {"b_mode": [3]}},
        "app_setting_not_object": {"appSetting": 3, "thresholdSetting": signals},
        "threshold_without_it": {"appSetting": {"b_mode": 3}},
        "threshold_empty": {"appSetting": {"b_mode": 3}, "thresholdSetting": {}},
        "threshold_text": {"appSetting": {"b_mode": 3}, "thresholdSetting": "none"},
        "threshold_array": {"appSetting": {"b_mode": 3}, "thresholdSetting": [1, 2]},
        "threshold_signal_name_object": {"appSetting": {"b_mode": 3}, "thresholdSetting": {"k": {"SignalName": {}}}},
        "threshold_id_bool": {"appSetting": {"b_mode": 3}, "thresholdSetting": {"k": {"ID": False, "NMAlarmID": 1.5}}},
        "port_serial": {"portSetting": {"device": "/dev/ttyUSB0", "unit": 5, "baud": 19200, "parity": "E",
                                        "dataBits": 8, "stopBits": 1, "timeoutMs": 300, "byteTimeoutMs": 50}},
        "port_tcp": {"portSetting": {"tcp": "127.0.0.1:1502", "unit": 247, "parity": "O", "dataBits": 7,
                                     "stopBits": 2}},
        "port_tcp_no_port": {"portSetting": {"tcp": "meter:"}},
        "port_tcp_port_too_big": {"portSetting": {"tcp": "meter:65536"}},
        "port_unit_out_of_range": {"portSetting": {"unit": 0}},
        "port_baud_text": {"portSetting": {"baud": "9600"}},
        "port_parity_x": {"portSetting": {"parity": "X"}},
        "port_timeout_real": {"portSetting": {"timeoutMs": 2.5}},
        "port_not_object": {"portSetting": "/dev/ttyS1"},
        "settings_array": [{"appSetting": {"b_mode": 3}}],
        "settings_null": None,
    }
    for name, value in cases.items():
        write(t, name, json.dumps(value, ensure_ascii=False).encode("utf-8"))
    # Forms json.dumps does not produce.
    write(t, "b_mode_number_3_0", b'{"appSetting":{"b_mode":3.0},"thresholdSetting":{"k":{"ID":7}}}')
    write(t, "comments_and_unicode",
          '// mode\n{"appSetting":{"b_mode":"3"} /* thresholds */,"thresholdSetting":{"电压":{"SignalName":"\\u7535"}}}'
          .encode("utf-8"))
    write(t, "not_json", b'{"appSetting":')


if __name__ == "__main__":
    deviceiocontrol()
    process_payload()
    loadfromcache()
    initsetting()
