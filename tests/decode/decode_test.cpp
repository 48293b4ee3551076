// The decoder against frames that pymodbus encodes (each with the fields it
// was given), in both modes; the edges it must not guess at; the texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frame_decode.h"
#include "frames.h"
#include "kestrix.h"
#include "line_fixture.h"
#include "support/temp_dir.h"
#include "tshark.h"

using testframes::Bytes;

namespace {

// Checks the frame decoder against two outside sources and against tables written by hand. A
// Python script supplies frames encoded by pymodbus together with the fields they were made from;
// each is decoded and compared field by field, and the same frames are recorded and read by tshark
// as a second opinion. The tables cover malformed, late and spoiled frames and the exact text made
// of them, and the JSON form is read back by Python. Where answers are matched, the poll is passed
// in by the test: the decoder is handed it with each call.
struct PeerFrame {
    FrameSide side;
    Bytes rtu, ascii;
    std::map<std::string, std::string> fields;
    std::string line;
};

// Takes two digits at a time, so "0103" gives the bytes 1 and 3. An odd last digit is dropped, and
// an empty string gives no bytes.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Reads one frame per line from the script: side, RTU bytes and ASCII bytes in hex, each ended by
// a tab, then key=value pairs set apart by spaces. The result is empty if the script can't be
// started or fails, so callers must check the count before looping, or they would pass without
// testing a frame.
std::vector<PeerFrame> PymodbusFrames() {
    std::vector<PeerFrame> frames;
    FILE* peer = popen("/usr/bin/python3 " PYMODBUS_FRAMES_PY, "r");
    if (peer == nullptr) return frames;
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, peer)) > 0;) text.append(buffer, n);
    // A script that fails halfway may have printed good lines first; they are thrown away so that
    // a partial list isn't taken for the full one.
    if (pclose(peer) != 0) return {};
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream cols(line);
        std::string side, rtu, ascii, rest;
        std::getline(cols, side, '\t');
        std::getline(cols, rtu, '\t');
        std::getline(cols, ascii, '\t');
        // Read without a tab as delimiter, so it takes the whole remainder of the line. The pairs
        // are then split at white space, which means that a value can't hold a space.
        std::getline(cols, rest);
        PeerFrame f{side == "M" ? FrameSide::Master : FrameSide::Slave,
                    FromHex(rtu),
                    FromHex(ascii),
                    {},
                    line};
        std::istringstream pairs(rest);
        for (std::string pair; pairs >> pair;) {
            const size_t eq = pair.find('=');
            f.fields[pair.substr(0, eq)] = pair.substr(eq + 1);
        }
        frames.push_back(std::move(f));
    }
    return frames;
}

// A key the script left out gives "-", the same mark the tests use when the decoder reports a
// field as absent. One comparison thus covers both whether a field is there and what it holds.
std::string Field(const PeerFrame& f, const char* key) {
    const auto it = f.fields.find(key);
    return it == f.fields.end() ? "-" : it->second;
}

// Writes the values as the script does, with commas: 7 and 65535 give "7,65535", and an empty list
// gives "-" to match a missing key in Field.
std::string Joined(const std::vector<uint16_t>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
    return out.empty() ? "-" : out;
}

// By default there is no poll to match and a time-out of 0, which leaves answers unjudged as to
// lateness.
DecodedFrame Decode(const Bytes& bytes, int mode, FrameSide side, const PendingPoll* poll = nullptr,
                    uint32_t tick = 0, uint32_t timeout = 0) {
    return DecodeFrame(bytes.data(), bytes.size(), mode, side, poll, tick, timeout);
}

// The names that tshark spells otherwise; the rest are the same.
std::string TsharkSpelling(std::string_view name) {
    // The keys are views of string literals, which live as long as the program, so keeping them in
    // a static map is sound.
    static const std::map<std::string_view, std::string> kOther = {
        {"Get Comm Event Counter", "Get Comm. Event Counters"},
        {"Get Comm Event Log", "Get Comm. Event Log"},
        {"Report Server ID", "Report Slave ID"},
        {"Read/Write Multiple Registers", "Read Write Register"},
    };
    const auto it = kOther.find(name);
    return it == kOther.end() ? std::string(name) : it->second;
}

// Turns a decoded poll into what the decoder needs for the answer: the device and function to
// match, the address and quantity that a read answer doesn't carry itself, and the tick from which
// the response time is counted.
PendingPoll PollOf(const DecodedFrame& f, uint32_t tick) {
    return {true, f.device, f.function, f.address, f.quantity, tick};
}

}  // namespace

TEST(Decode, EveryFunctionPymodbusEncodesInBothModes) {
    const std::vector<PeerFrame> frames = PymodbusFrames();
    // Guards the loops below, since PymodbusFrames gives an empty list when the script fails.
    ASSERT_GT(frames.size(), 40u) << "pymodbus_frames.py gave too little";
    for (const int mode : {MODE_RTU, MODE_ASCII}) {
        // Carried from one frame to the next: each master frame replaces it and the slave frames
        // after it are matched against it. The script's order therefore matters, with an answer
        // coming after its own poll.
        PendingPoll poll;
        for (const PeerFrame& peer : frames) {
            SCOPED_TRACE((mode == MODE_RTU ? "RTU " : "ASCII ") + peer.line);
            const bool master = peer.side == FrameSide::Master;
            // A master frame gets no poll, as it starts a transaction. Answers are decoded at tick
            // 1250 against a poll stamped 1000 below, which gives the 250 ms expected of them.
            const DecodedFrame f = Decode(mode == MODE_RTU ? peer.rtu : peer.ascii, mode, peer.side,
                                          master ? nullptr : &poll, 1250);
            EXPECT_TRUE(f.checkOk);
            // The script only has to mark the exceptions: a missing "wf" reads as "-", which isn't
            // "0", so the frame is expected to be well formed.
            EXPECT_EQ(f.wellFormed, Field(peer, "wf") != "0");
            EXPECT_TRUE(f.knownFunction);
            EXPECT_FALSE(f.functionName.empty());
            EXPECT_EQ(std::to_string(f.device), Field(peer, "dev"));
            EXPECT_EQ(std::to_string(f.function), Field(peer, "fn"));
            EXPECT_EQ(f.isException ? std::to_string(f.exceptionCode) : "-", Field(peer, "exc"));
            EXPECT_EQ(f.hasRange ? std::to_string(f.address) : "-", Field(peer, "addr"));
            EXPECT_EQ(f.hasRange ? std::to_string(f.quantity) : "-", Field(peer, "qty"));
            EXPECT_EQ(f.hasWriteRange ? std::to_string(f.writeAddress) : "-", Field(peer, "waddr"));
            EXPECT_EQ(f.hasWriteRange ? std::to_string(f.writeQuantity) : "-", Field(peer, "wqty"));
            EXPECT_EQ(f.hasSubFunction ? std::to_string(f.subFunction) : "-", Field(peer, "sub"));
            EXPECT_EQ(Joined(f.values), Field(peer, "values"));
            EXPECT_EQ(f.broadcast, false);
            EXPECT_EQ(f.isResponse, !master);
            if (master) {
                EXPECT_EQ(f.outcome, TransactionOutcome::Pending);
                poll = PollOf(f, 1000);
            } else {
                EXPECT_TRUE(f.hasPoll);
                EXPECT_EQ(f.responseTimeMs, 250u);
                EXPECT_EQ(f.outcome, f.isException ? TransactionOutcome::Exception
                                                   : TransactionOutcome::Answered);
                // A standard code has its name; 0x33 is no standard code.
                if (f.isException) {
                    EXPECT_EQ(f.exceptionName.empty(), f.exceptionCode == 0x33);
                }
            }
            // Every prefix decodes as far as it goes, never reading past
            // its end (the sanitizer build sees to that), and is not taken
            // for a whole frame.
            const Bytes& whole = mode == MODE_RTU ? peer.rtu : peer.ascii;
            // Starts with no bytes at all and stops one short of the whole frame.
            for (size_t n = 0; n < whole.size(); ++n) {
                const Bytes cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n));
                const DecodedFrame c = Decode(cut, mode, peer.side, &poll);
                // Either flag alone may hold for a prefix; only the two together would pass it off
                // as a whole frame.
                EXPECT_FALSE(c.checkOk && c.wellFormed) << n;
            }
        }
    }
}

TEST(Decode, FramesNotToGuessAt) {
    // The body is given without its check, which Encode adds for the mode, so one row serves both
    // RTU and ASCII and must give the same text in each.
    struct Case {
        const char* name;
        Bytes body;
        FrameSide side;
        bool known, wellFormed, broadcast;
        TransactionOutcome outcome;
        const char* text;
    };
    // The announced count comes from the byte count and the carried one from the bytes that
    // follow. A byte count of 20 means 10 registers, but four bytes hold only two, 0x048D = 1165
    // and 0x10E6 = 4326, hence "2 of 10". For coils, 3 bytes announce 24 and the single byte 0x81
    // gives 8, lowest bit first.
    const Case cases[] = {
        {"user function 0x41",
         {1, 0x41, 0, 1},
         FrameSide::Master,
         false,
         false,
         false,
         TransactionOutcome::Pending,
         "dev 1 function 0x41"},
        {"exception of an unknown function",
         {1, 0xC1, 1},
         FrameSide::Slave,
         false,
         false,
         false,
         TransactionOutcome::None,
         "dev 1 function 0x41 exception: 1 Illegal Function, no matching poll"},
        {"broadcast write",
         {0, 6, 0, 4, 0, 9},
         FrameSide::Master,
         true,
         true,
         true,
         TransactionOutcome::None,
         "broadcast Write Single Register (6): address 4 (point 5), values 9"},
        {"device 0 answering is no broadcast",
         {0, 6, 0, 4, 0, 9},
         FrameSide::Slave,
         true,
         true,
         false,
         TransactionOutcome::None,
         "dev 0 Write Single Register (6) response: address 4 (point 5), values 9, no matching "
         "poll"},
        {"coil written with neither on nor off",
         {2, 5, 0, 0, 0x12, 0x34},
         FrameSide::Master,
         true,
         false,
         false,
         TransactionOutcome::Pending,
         "dev 2 Write Single Coil (5): address 0 (point 1), values 0, malformed"},
        {"byte count short of the quantity",
         {3, 16, 0, 0, 0, 2, 2, 0, 1},
         FrameSide::Master,
         true,
         false,
         false,
         TransactionOutcome::Pending,
         "dev 3 Write Multiple Registers (16): address 0 (point 1), quantity 2, values 1, "
         "malformed"},
        // Cut short: only the values carried, and how many were announced.
        {"registers cut short of their byte count",
         {1, 3, 20, 0x04, 0x8D, 0x10, 0xE6},
         FrameSide::Slave,
         true,
         false,
         false,
         TransactionOutcome::None,
         "dev 1 Read Holding Registers (3) response: values 1165 4326 (cut short: 2 of 10), no "
         "matching poll, malformed"},
        {"coils cut short of their byte count",
         {1, 1, 3, 0x81},
         FrameSide::Slave,
         true,
         false,
         false,
         TransactionOutcome::None,
         "dev 1 Read Coils (1) response: values 1 0 0 0 0 0 0 1 (cut short: 8 of 24), no matching "
         "poll, malformed"},
        {"registers cut before the first",
         {1, 4, 6},
         FrameSide::Slave,
         true,
         false,
         false,
         TransactionOutcome::None,
         "dev 1 Read Input Registers (4) response: values (cut short: 0 of 3), no matching poll, "
         "malformed"},
        {"event counter cut short",
         {1, 11, 0, 0},
         FrameSide::Slave,
         true,
         false,
         false,
         TransactionOutcome::None,
         "dev 1 Get Comm Event Counter (11) response: values 0 (cut short: 1 of 2), no matching "
         "poll, malformed"},
        {"read poll with a byte too many",
         {1, 3, 0, 0, 0, 1, 0},
         FrameSide::Master,
         true,
         false,
         false,
         TransactionOutcome::Pending,
         "dev 1 Read Holding Registers (3): address 0 (point 1), quantity 1, malformed"},
    };
    for (const int mode : {MODE_RTU, MODE_ASCII}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // No poll is passed, so a slave frame ends with outcome None and "no matching poll" in
            // its text, while a master frame is Pending unless it is a broadcast.
            const DecodedFrame f = Decode(testframes::Encode(mode, c.body), mode, c.side);
            // The check is right even on the malformed bodies: whether the bytes arrived intact
            // and whether they make sense are judged apart.
            EXPECT_TRUE(f.checkOk);
            EXPECT_EQ(f.knownFunction, c.known);
            // A name is given exactly when the function is known; otherwise the text falls back to
            // the hex code, such as 0x41.
            EXPECT_EQ(f.functionName.empty(), !c.known);
            EXPECT_EQ(f.wellFormed, c.wellFormed);
            EXPECT_EQ(f.broadcast, c.broadcast);
            EXPECT_EQ(f.outcome, c.outcome);
            EXPECT_EQ(DecodedText(f), c.text);
        }
    }
}

TEST(Decode, ChecksTimesAndTexts) {
    const Bytes poll = testframes::ReadPoll(1, 3, 99, 2);
    const Bytes answer = testframes::RegisterResponse(1, 3, {7, 65535});
    // The answer comes at tick 10. In 32-bit unsigned arithmetic 10 - 4'294'967'290 is 16, so the
    // time stays right over the wrap: 6 ticks up to zero and 10 after it.
    PendingPoll pending{true, 1, 3, 99, 2, 4'294'967'290u};  // the tick wraps before the answer
    struct Case {
        const char* name;
        Bytes bytes;
        int mode;
        FrameSide side;
        uint32_t timeout;
        TransactionOutcome outcome;
        bool fault;
        const char* text;
    };
    Bytes badCrc = testframes::Rtu(answer);
    // Flips one bit in the last CRC byte and leaves the body alone, so the values can still be
    // shown after "check failed".
    badCrc.back() ^= 1;
    Bytes lowerLrc = testframes::Ascii({1, 3, 4, 0, 7, 0xFF, 0xFF});  // LRC F4
    lowerLrc[lowerLrc.size() - 4] = 'f';
    lowerLrc[lowerLrc.size() - 3] = '4';
    // All rows share the poll above and differ in bytes, mode and time-out. The answer takes 16
    // ms: within 1000 it is Answered, over 15 it is NoAnswer though its values are still shown,
    // and with 0 lateness isn't judged, as the exception row shows. A frame that fails its check
    // isn't matched to the poll, so its text has neither address nor time.
    const Case cases[] = {
        {"poll", testframes::Rtu(poll), MODE_RTU, FrameSide::Master, 0, TransactionOutcome::Pending,
         false, "dev 1 Read Holding Registers (3): address 99 (point 100), quantity 2"},
        {"answer", testframes::Rtu(answer), MODE_RTU, FrameSide::Slave, 1000,
         TransactionOutcome::Answered, false,
         "dev 1 Read Holding Registers (3) response: address 99 (point 100), quantity 2, values 7 "
         "65535, 16 ms"},
        {"answer after the time-out", testframes::Ascii(answer), MODE_ASCII, FrameSide::Slave, 15,
         TransactionOutcome::NoAnswer, false,
         "dev 1 Read Holding Registers (3) response: address 99 (point 100), quantity 2, values 7 "
         "65535, 16 ms, after the answer time-out"},
        {"exception", testframes::Rtu({1, 0x83, 2}), MODE_RTU, FrameSide::Slave, 0,
         TransactionOutcome::Exception, true,
         "dev 1 Read Holding Registers (3) exception: 2 Illegal Data Address, 16 ms"},
        {"CRC spoiled", badCrc, MODE_RTU, FrameSide::Slave, 0, TransactionOutcome::CheckError, true,
         "check failed: dev 1 Read Holding Registers (3) response: values 7 65535"},
        {"lower-case LRC fails as the message check does", lowerLrc, MODE_ASCII, FrameSide::Slave,
         0, TransactionOutcome::CheckError, true,
         "check failed: dev 1 Read Holding Registers (3) response: values 7 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedFrame f = Decode(c.bytes, c.mode, c.side, &pending, 10, c.timeout);
        EXPECT_EQ(f.outcome, c.outcome);
        // A late answer isn't counted as a fault here, whereas an exception and a failed check
        // are.
        EXPECT_EQ(DecodedIsFault(f), c.fault);
        EXPECT_EQ(DecodedText(f), c.text);
    }
}

TEST(Decode, LongValueListsAreCutInTheTextOnly) {
    // 125 registers make 250 data bytes, which still fits the one-byte count of the answer.
    std::vector<uint16_t> values(125);
    // Each value equals its index, so the text shows where the list was cut.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>(i);
    PendingPoll pending{true, 9, 4, 0, 125, 0};
    const DecodedFrame f = Decode(testframes::Rtu(testframes::RegisterResponse(9, 4, values)),
                                  MODE_RTU, FrameSide::Slave, &pending, 3);
    EXPECT_TRUE(f.wellFormed);
    // The decoded frame keeps the full list; shortening it is left to DecodedText.
    EXPECT_EQ(f.values, values);
    const std::string text = DecodedText(f);
    // The last value written out is 31, so 32 of the 125 appear before the dots, and the total and
    // the time follow.
    EXPECT_NE(text.find(" 30 31 ... (125 in all), 3 ms"), std::string::npos) << text;
}

// python's json reads every object back with the fields it was made of.
TEST(Decode, JsonReadsBackWithPython) {
    using testframes::Encode;
    // The fields text lists just the keys present in the object, in the order of the reader's key
    // list. A key that is missing or shouldn't be there changes the line, so the comparison
    // catches both.
    struct Case {
        const char* name;
        Bytes body;
        bool master, spoil;
        const char* fields;  // what the reader prints back
    };
    const Case cases[] = {
        {"poll", testframes::ReadPoll(1, 3, 99, 2), true, false,
         "master True 1 3 Read Holding Registers 99 100 2 pending"},
        {"answer", testframes::RegisterResponse(1, 3, {7, 65535}), false, false,
         "slave True 1 3 Read Holding Registers 99 100 2 [7, 65535] answered 16"},
        {"exception",
         {1, 0x83, 2},
         false,
         false,
         "slave True 1 3 Read Holding Registers 2 Illegal Data Address exception 16"},
        {"unknown function", {5, 0x41, 0x22}, true, false, "master True 5 65 None pending"},
        {"spoiled", testframes::ReadPoll(1, 3, 0, 1), true, true,
         "master False 1 3 Read Holding Registers 0 1 1 check error"},
    };
    // Prints the known keys of each object on one line, with None for a JSON null, such as the
    // name of an unknown function. Its assert checks raw, time and tick, which aren't printed; if
    // it fails, Python exits with an error and the pclose check below reports it.
    const char* reader =
        "import json, sys\n"
        "for line in sys.stdin:\n"
        "    o = json.loads(line)\n"
        "    keys = ['side', 'check', 'device', 'function', 'name', 'address', 'point',\n"
        "            'quantity', 'values', 'exception', 'exception_name', 'outcome',\n"
        "            'response_ms']\n"
        "    print(' '.join(str(o[k]) for k in keys if k in o))\n"
        "    assert bytes.fromhex(o['raw']) and o['time'].endswith('Z') and o['tick'] >= 0\n";
    for (const int mode : {MODE_RTU, MODE_ASCII}) {
        SCOPED_TRACE(mode == MODE_RTU ? "RTU" : "ASCII");
        const std::string script = testing::TempDir() + "/tavrel-json-reader.py";
        const std::string input = testing::TempDir() + "/tavrel-json-input.txt";
        FILE* s = fopen(script.c_str(), "w");
        ASSERT_NE(s, nullptr);
        fputs(reader, s);
        fclose(s);
        FILE* in = fopen(input.c_str(), "w");
        ASSERT_NE(in, nullptr);
        // The poll is stamped 100 and the frames are decoded at 116, which gives the 16 in the
        // expected lines.
        PendingPoll pending{true, 1, 3, 99, 2, 100};
        std::vector<Bytes> raws;
        for (const Case& c : cases) {
            Bytes bytes = Encode(mode, c.body);
            // In RTU this hits the last CRC byte. In ASCII the last two characters are CR and LF,
            // so the third from the end is the second LRC digit: for the spoiled poll, FB becomes
            // FC.
            if (c.spoil) bytes[bytes.size() - (mode == MODE_RTU ? 1 : 3)] ^= 1;  // the check
            MonitorMessage m;
            m.m_fromMaster = c.master;
            m.Attach(0, testframes::Frame(bytes, 116), TimeBase{1'700'000'000, 0, 0});
            const DecodedFrame f =
                Decode(bytes, mode, c.master ? FrameSide::Master : FrameSide::Slave,
                       c.master ? nullptr : &pending, 116);
            // One object per line, as the reader parses its input line by line.
            fputs((FrameJson(f, m) + "\n").c_str(), in);
        }
        // Closing flushes what is still buffered; Python, started next, would otherwise find the
        // input incomplete.
        fclose(in);
        FILE* peer = popen(("/usr/bin/python3 " + script + " < " + input).c_str(), "r");
        ASSERT_NE(peer, nullptr);
        std::string text;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, peer)) > 0;) text.append(buffer, n);
        // The text is collected to its end before this, so a failure can show what the reader
        // printed.
        EXPECT_EQ(pclose(peer), 0) << text;
        std::istringstream lines(text);
        for (const Case& c : cases) {
            std::string line;
            // If the reader printed too few lines, the string stays empty and the comparison fails
            // for that case.
            std::getline(lines, line);
            EXPECT_EQ(line, c.fields) << c.name;
        }
    }
}

// tshark's Modbus dissector reads the same frames: function, unit, range,
// exception and register values agree, and so do the names.
TEST(Decode, TsharkAgreesOnPymodbusFrames) {
    const std::vector<PeerFrame> frames = PymodbusFrames();
    ASSERT_GT(frames.size(), 40u);
    tsupport::ScopedTempDir dir("tavrel-decode-tshark");
    const auto path = dir.Path() / "line.pcapng";
    std::vector<capfix::LineFrame> line;
    int64_t timeUs = 1'700'000'000'000'000;
    // A LineFrame holds the body without its check, so the two CRC bytes are taken off. Frames are
    // set 10 ms apart, in the script's order, which lets row i be compared with frame i further
    // down.
    for (const PeerFrame& f : frames)
        line.push_back({f.side == FrameSide::Master ? capture::Side::Master : capture::Side::Slaves,
                        Bytes(f.rtu.begin(), f.rtu.end() - 2), false, timeUs += 10'000});
    ASSERT_EQ(capfix::Record(path, MODE_RTU, line), "");
    const auto run =
        capfix::Tshark(path.string(), {"mbrtu.unit_id", "modbus.func_code", "modbus.reference_num",
                                       "modbus.word_cnt", "modbus.bit_cnt", "modbus.exception_code",
                                       "_ws.col.Info"});
    // Both this and the row count must hold before rows and frames can be walked side by side.
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.rows.size(), frames.size());
    PendingPoll poll;
    for (size_t i = 0; i < frames.size(); ++i) {
        const PeerFrame& peer = frames[i];
        const auto& row = run.rows[i];
        SCOPED_TRACE(peer.line);
        ASSERT_EQ(row.size(), 7u);
        const bool master = peer.side == FrameSide::Master;
        // The decoder gets the script's own bytes with their CRC, not what was recorded, so the
        // two readings meet only in the comparison.
        const DecodedFrame f = Decode(peer.rtu, MODE_RTU, peer.side, master ? nullptr : &poll);
        // Done before the skip below: a poll that tshark doesn't take as Modbus must still serve
        // the answers after it.
        if (master) poll = PollOf(f, 0);
        if (row[1].empty()) continue;  // too short for tshark to take as Modbus
        EXPECT_EQ(row[0], std::to_string(f.device));
        EXPECT_EQ(row[1], std::to_string(f.function));
        // Range fields where tshark gives them (blank: it has none there).
        EXPECT_EQ(row[2], row[2].empty() ? "" : std::to_string(f.address));
        // tshark counts registers in one field and coils in another; the decoder has a single
        // quantity for both, so each column is compared with it when filled.
        EXPECT_EQ(row[3], row[3].empty() ? "" : std::to_string(f.quantity));
        EXPECT_EQ(row[4], row[4].empty() ? "" : std::to_string(f.quantity));
        // Unlike the range columns, this one is compared when blank too: tshark must show no
        // exception where the decoder sees none.
        EXPECT_EQ(row[5], f.isException ? std::to_string(f.exceptionCode) : "");
        // The name after "Func: N: " (diagnostics and MEI name their sub-function).
        const std::string& info = row[6];
        const size_t func = info.find("Func:");
        ASSERT_NE(func, std::string::npos) << info;
        // The search starts behind "Func:", so it finds the colon after the number: in "Func: 3:
        // Read Coils" the name starts at "Read".
        const size_t from = info.find(": ", func + 5) + 2;
        std::string name = info.substr(from);
        // Cuts off what tshark adds after the name. When a tail isn't there, find gives npos and
        // the name is kept whole.
        for (const char* tail : {". Unable", ". Exception"}) name = name.substr(0, name.find(tail));
        if (f.function == 8 || f.function == 43) continue;
        // The decoder's name is put into tshark's spelling first, so only the few names listed in
        // TsharkSpelling may differ.
        EXPECT_EQ(TsharkSpelling(f.functionName), name);
    }
}
