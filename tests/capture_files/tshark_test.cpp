// What the recorder writes, read by tshark: every frame dissects as Modbus
// with its unit and function, its direction and check flag, and answers
// pair with their polls; rotated and cut files read too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture_recorder.h"
#include "line_fixture.h"
#include "support/temp_dir.h"
#include "tshark.h"

using capfix::Bytes;
using capture::Side;

namespace {

// Records known frames to pcapng files in a temporary directory, runs tshark on them and compares
// the columns with the frames that went in. The shared field list sets what tshark prints, and the
// enum below names the positions in each row. The first two tests check single fields, the third
// adds up the frames over several rotated files, and the last cuts a file short and reads it both
// with tshark and with the capture reader.
const std::vector<std::string> kFields = {"frame.number",
                                          "frame.protocols",
                                          "frame.packet_flags_direction",
                                          "frame.packet_flags_crc_error",
                                          "mbrtu.unit_id",
                                          "modbus.func_code",
                                          "modbus.request_frame",
                                          "frame.comment",
                                          "frame.interface_name",
                                          "frame.time_epoch"};
// Positions in kFields, in the same order; a field added or moved there has to be added or moved
// here too, or the tests compare the wrong columns.
enum Column {
    ColNumber,
    ColProtocols,
    ColDirection,
    ColCrcError,
    ColUnit,
    ColFunction,
    ColRequest,
    ColComment,
    ColInterface,
    ColEpoch
};

}  // namespace

TEST(Tshark, EveryRecordedFrameDissectsAsModbus) {
    for (const int mode : {MODE_RTU, MODE_ASCII}) {
        SCOPED_TRACE(mode == MODE_RTU ? "RTU" : "ASCII");
        tsupport::ScopedTempDir dir("tavrel-tshark");
        const auto path = dir.Path() / "line.pcapng";
        const auto frames = capfix::Conversation();
        ASSERT_EQ(capfix::Record(path, mode, frames), "");
        const auto run = capfix::Tshark(path, kFields);
        ASSERT_EQ(run.status, 0);
        ASSERT_EQ(run.rows.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& row = run.rows[i];
            // Stops the test here on a short row, since the lines below index it by column.
            ASSERT_EQ(row.size(), kFields.size());
            const auto& f = frames[i];
            const bool master = f.side == Side::Master;
            EXPECT_EQ(row[ColNumber], std::to_string(i + 1));
            // The direction bits of the pcapng packet flags: 2 is outbound, used for the master,
            // and 1 is inbound, used for the slaves.
            EXPECT_EQ(row[ColDirection], master ? "0x00000002" : "0x00000001");
            EXPECT_EQ(row[ColCrcError], f.corrupt ? "1" : "0");
            EXPECT_EQ(row[ColInterface], master ? "COM1 (master)" : "COM2 (slaves)");
            char epoch[40];
            // tshark prints nanoseconds while the frames hold microseconds, hence the three fixed
            // zeros: 1'700'000'000'250'000 becomes 1700000000.250000000.
            std::snprintf(epoch, sizeof epoch, "%lld.%06lld000", (long long)(f.timeUs / 1'000'000),
                          (long long)(f.timeUs % 1'000'000));
            EXPECT_EQ(row[ColEpoch], epoch);
            if (mode == MODE_ASCII) {
                EXPECT_EQ(row[ColComment], capture::EscapeComment(capfix::OnLine(mode, f)));
            }
            if (mode == MODE_ASCII && f.corrupt) {
                // Its raw characters, shown as data.
                EXPECT_EQ(row[ColProtocols], "exported_pdu:data");
                // Such a frame has no Modbus columns to compare. A corrupt RTU frame does go on:
                // it must still dissect as Modbus, with only its CRC flag set.
                continue;
            }
            EXPECT_EQ(row[ColProtocols], "exported_pdu:mbrtu:modbus");
            EXPECT_EQ(row[ColUnit], std::to_string(f.body[0]));
            EXPECT_EQ(row[ColFunction], std::to_string(f.body[1] & 0x7F));
            // Answers pair with their polls (tshark 4.0 pairs no exception).
            const bool paired = !master && (f.body[1] & 0x80) == 0;
            // Frame numbers start at 1 and i at 0, so the poll just before answer i has number i:
            // the answer at index 1 points to frame 1. This needs each paired answer to follow its
            // poll directly.
            EXPECT_EQ(row[ColRequest], paired ? std::to_string(i) : "");
        }
    }
}

// Unit 58 with a CRC that ends in a line feed: Modbus RTU to tshark, as to the replay.
TEST(Tshark, AUnit58FrameEndingInALineFeedIsRtu) {
    tsupport::ScopedTempDir dir("tavrel-tshark");
    const auto path = dir.Path() / "unit58.pcapng";
    ASSERT_EQ(capfix::Record(path, MODE_RTU, capfix::Unit58Exchange(1'700'000'000'000'000)), "");
    const auto run = capfix::Tshark(path, kFields);
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.rows.size(), 2u);
    for (const auto& row : run.rows) {
        EXPECT_EQ(row[ColProtocols], "exported_pdu:mbrtu:modbus");
        EXPECT_EQ(row[ColUnit], "58");
        EXPECT_EQ(row[ColFunction], "3");
    }
    EXPECT_EQ(run.rows[1][ColRequest], "1");
}

TEST(Tshark, ReadsEveryRotatedFile) {
    tsupport::ScopedTempDir dir("tavrel-tshark");
    std::vector<capfix::LineFrame> frames;
    for (int k = 0; k < 10; ++k)
        for (auto f : capfix::Conversation()) {
            // Moves each round one second on from the last, so the copies don't repeat the same
            // times.
            f.timeUs += k * 1'000'000;
            frames.push_back(f);
        }
    // With these limits the recorder has to spread the run over several files, which the count at
    // the end confirms.
    ASSERT_EQ(capfix::Record(dir.Path() / "run.pcapng", MODE_RTU, frames, {2000, 0}), "");
    size_t total = 0, files = 0;
    // Directory order is unspecified, so only totals are compared, not which frames are in which
    // file.
    for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        const auto run = capfix::Tshark(e.path(), kFields);
        EXPECT_EQ(run.status, 0) << e.path();
        EXPECT_FALSE(run.rows.empty()) << e.path();
        for (const auto& row : run.rows)
            ASSERT_EQ(row[ColProtocols], "exported_pdu:mbrtu:modbus") << e.path();
        total += run.rows.size();
        ++files;
    }
    EXPECT_GT(files, 2u);
    // The sum shows that no frame was lost or written twice where one file ends and the next
    // begins.
    EXPECT_EQ(total, frames.size());
}

// A file cut inside a packet: tshark and the reader both give the packets before it.
TEST(Tshark, ReadsACutFileUpToTheLastWholePacket) {
    tsupport::ScopedTempDir dir("tavrel-tshark");
    const auto path = dir.Path() / "cut.pcapng";
    const auto frames = capfix::Conversation();
    ASSERT_EQ(capfix::Record(path, MODE_RTU, frames), "");
    const auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, size - 30);  // inside the last packet's block
    const auto run = capfix::Tshark(path, kFields);
    // The exit code isn't compared, as tshark doesn't give 0 for a cut file; the rows it printed
    // before the cut are what counts.
    EXPECT_EQ(run.rows.size(), frames.size() - 1);
    for (const auto& row : run.rows) EXPECT_EQ(row[ColProtocols], "exported_pdu:mbrtu:modbus");

    std::string error;
    auto reader = capture::OpenCaptureReader(path, error);
    ASSERT_TRUE(reader) << error;
    capture::Record r;
    size_t n = 0;
    while (reader->Next(r)) ++n;
    EXPECT_EQ(n, frames.size() - 1);
    // The reader has to report the cut as such, not as an ordinary end of file.
    EXPECT_EQ(reader->End(), capture::ReadEnd::Truncated);
}
