// Loading a profile: the form it takes, and every refusal with its place.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "profile.h"
#include "support/temp_dir.h"

namespace {

using profile::ParseProfile;
using profile::Table;
using profile::ValueType;
using profile::WordOrder;

constexpr const char* kExample = R"(devices:
  - device: 1                 # the Modbus unit identifier
    name: boiler
    points:
      - name: flow_temperature
        table: holding
        address: 0
        type: int16
        scale: 0.1
        offset: 0
        unit: "°C"
      - name: pump_running
        table: coil
        address: 5
      - name: alarm_low_pressure
        table: holding
        address: 12
        type: bool
        bit: 3
      - name: energy
        table: input
        address: 65532
        type: float64
        order: CDAB
  - device: 247
    points:
      - name: speed
        table: input
        address: 3
)";

TEST(Profile, TheExampleLoadsWithItsDefaults) {
    std::string error;
    const auto p = ParseProfile(kExample, "line.yaml", error);
    ASSERT_TRUE(p) << error;
    ASSERT_EQ(p->Devices().size(), 2u);
    EXPECT_EQ(p->PointCount(), 5u);
    EXPECT_EQ(p->DeviceName(1), "boiler");
    EXPECT_EQ(p->DeviceName(247), "");
    EXPECT_EQ(p->DeviceName(2), "");
    EXPECT_EQ(profile::DeviceLabel(*p->Find(247)), "247");
    const auto& points = p->Find(1)->points;
    EXPECT_EQ(points[0].type, ValueType::Int16);
    EXPECT_EQ(points[0].scale, 0.1);
    EXPECT_EQ(points[0].unit, "°C");
    EXPECT_EQ(points[1].table, Table::Coil);
    EXPECT_EQ(points[1].type, ValueType::Bool);  // a coil's only type
    EXPECT_EQ(points[2].bit, 3);
    EXPECT_EQ(points[3].order, WordOrder::CDAB);
    EXPECT_EQ(points[3].address, 65532);
    EXPECT_EQ(p->Find(247)->points[0].type, ValueType::Uint16);  // a register's default
    EXPECT_EQ(p->Find(247)->points[0].order, WordOrder::ABCD);
    EXPECT_TRUE(ParseProfile("devices: []\n", "empty.yaml", error));
}

struct Bad {
    const char* yaml;
    const char* error;  // the whole message, place first
};

const Bad kBad[] = {
    {"", "p.yaml:1:1: a profile must be a YAML mapping with devices"},
    {"- 1\n- 2\n", "p.yaml:1:1: a profile must be a YAML mapping with devices"},
    {"devices: [\n", "p.yaml:2:1: end of sequence flow not found"},
    {"devices: []\nlines: 3\n",
     "p.yaml:2:1: unknown key \"lines\" in the profile (known: devices)"},
    {"devices: 3\n", "p.yaml:1:10: devices must be a list"},
    {"devices:\n  - name: boiler\n", "p.yaml:2:5: a device needs device"},
    {"devices:\n  - device: 0\n",
     "p.yaml:2:13: device must be a whole number from 1 to 247, not \"0\""},
    {"devices:\n  - device: 248\n",
     "p.yaml:2:13: device must be a whole number from 1 to 247, not \"248\""},
    {"devices:\n  - device: one\n",
     "p.yaml:2:13: device must be a whole number from 1 to 247, not \"one\""},
    {"devices:\n  - device: 1\n  - device: 1\n", "p.yaml:3:5: device 1 is given twice"},
    {"devices:\n  - {device: 1, name: b}\n  - {device: 2, name: b}\n",
     "p.yaml:3:5: device name b is given twice"},
    {"devices:\n  - {device: 1, name: 123}\n",
     "p.yaml:2:23: name must be letters, digits, _ and -, and not all digits, not \"123\""},
    {"devices:\n  - {device: 1, name: a.b}\n",
     "p.yaml:2:23: name must be letters, digits, _ and -, and not all digits, not \"a.b\""},
    {"devices:\n  - {device: 1, name: a/b}\n",
     "p.yaml:2:23: name must be letters, digits, _ and -, and not all digits, not \"a/b\""},
    {"devices:\n  - {device: 1, device: 2}\n", "p.yaml:2:17: device is given twice"},
    {"devices:\n  - {device: 1, points: {a: 1}}\n", "p.yaml:2:25: points must be a list"},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: holding, address: 1, typo: "
     "2}\n",
     "p.yaml:4:47: unknown key \"typo\" in a point (known: name, table, address, type, order, "
     "scale, offset, unit, bit)"},
    {"devices:\n  - device: 1\n    points:\n      - {table: holding, address: 1}\n",
     "p.yaml:4:9: a point needs name"},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, address: 1}\n",
     "p.yaml:4:9: a point needs table"},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: register, address: 1}\n",
     "p.yaml:4:26: table must be coil, discrete, holding or input, not \"register\""},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: holding}\n",
     "p.yaml:4:9: a point needs address"},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: holding, address: 65536}\n",
     "p.yaml:4:44: address must be a whole number from 0 to 65535, not \"65536\""},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: holding, address: -1}\n",
     "p.yaml:4:44: address must be a whole number from 0 to 65535, not \"-1\""},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: holding, address: 65535, "
     "type: uint32}\n",
     "p.yaml:4:44: a 32-bit value at address 65535 runs past 65535"},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: input, address: 65533, "
     "type: int64}\n",
     "p.yaml:4:42: a 64-bit value at address 65533 runs past 65535"},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: holding, address: 1, type: "
     "real}\n",
     "p.yaml:4:53: type must be bool, uint16, int16, uint32, int32, float32, uint64, int64 or "
     "float64, not \"real\""},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: coil, address: 1, type: "
     "int16}\n",
     "p.yaml:4:50: a coil holds only bool"},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: coil, address: 1, bit: 2}\n",
     "p.yaml:4:49: bit is for a bool of a register, not of a coil or discrete input"},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: holding, address: 1, type: "
     "bool, bit: 16}\n",
     "p.yaml:4:64: bit must be a whole number from 0 to 15, not \"16\""},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: holding, address: 1, bit: "
     "1}\n",
     "p.yaml:4:52: bit is for a bool only"},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: holding, address: 1, type: "
     "int16, order: CDAB}\n",
     "p.yaml:4:67: order is for 32- and 64-bit values only"},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: holding, address: 1, type: "
     "int32, order: ADCB}\n",
     "p.yaml:4:67: order must be ABCD, CDAB, BADC or DCBA, not \"ADCB\""},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: holding, address: 1, scale: "
     "ten}\n",
     "p.yaml:4:54: scale must be a number, not \"ten\""},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: holding, address: 1, offset: "
     ".inf}\n",
     "p.yaml:4:55: offset must be a number, not \".inf\""},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: coil, address: 1, scale: 2}\n",
     "p.yaml:4:51: scale is for numbers, not bool"},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: holding, address: 1, unit: "
     "[a]}\n",
     "p.yaml:4:53: unit must be a single value"},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: holding, address: 1, unit: "
     "\"a\\nb\"}\n",
     "p.yaml:4:53: unit must not hold control characters"},
    {"devices:\n  - device: 1\n    points:\n      - {name: \"t t\", table: holding, address: 1}\n",
     "p.yaml:4:16: name must be letters, digits, _ and -, and not all digits, not \"t t\""},
    {"devices:\n  - device: 1\n    points:\n      - {name: availability, table: holding, "
     "address: 1}\n",
     "p.yaml:4:16: \"availability\" is kept for the device's own state: choose another name"},
    {"devices:\n  - device: 1\n    points:\n      - {name: t, table: holding, address: 1}\n"
     "      - {name: t, table: coil, address: 2}\n",
     "p.yaml:5:9: point t is named twice in device 1"},
    // Two multi-word values sharing a register; the later one is named.
    {"devices:\n  - device: 1\n    points:\n      - {name: a, table: holding, address: 10, type: "
     "float32}\n      - {name: b, table: holding, address: 11, type: uint32}\n",
     "p.yaml:5:9: b shares a register with a (holding 11)"},
    {"devices:\n  - device: 1\n    points:\n      - {name: a, table: input, address: 12, type: "
     "int64}\n      - {name: b, table: input, address: 11, type: int32}\n      - {name: c, "
     "table: input, address: 9, type: int16}\n",
     "p.yaml:5:9: b shares a register with a (input 12)"},
};

TEST(Profile, BadProfilesAreRefusedWithFileLineAndColumn) {
    for (const Bad& bad : kBad) {
        std::string error;
        EXPECT_FALSE(ParseProfile(bad.yaml, "p.yaml", error)) << bad.yaml;
        EXPECT_EQ(error, bad.error) << bad.yaml;
    }
}

TEST(Profile, PointsThatMayBeMeantToShareARegisterAreKept) {
    // Bits of one status word, the word itself, a word of a 32-bit value,
    // and 32-bit values of other tables or devices at the same address.
    constexpr const char* kShared = R"(devices:
  - device: 1
    points:
      - {name: status, table: holding, address: 4}
      - {name: ready, table: holding, address: 4, type: bool, bit: 0}
      - {name: fault, table: holding, address: 4, type: bool, bit: 1}
      - {name: total, table: holding, address: 6, type: uint32}
      - {name: total_high, table: holding, address: 6}
      - {name: total_in, table: input, address: 6, type: uint32}
      - {name: next, table: holding, address: 8, type: uint32}
  - device: 2
    points:
      - {name: total, table: holding, address: 6, type: uint32}
)";
    std::string error;
    EXPECT_TRUE(ParseProfile(kShared, "p.yaml", error)) << error;
}

TEST(Profile, AFileThatCannotBeReadSaysWhy) {
    tsupport::ScopedTempDir dir("tavrel-profile");
    std::string error;
    const std::string missing = (dir.Path() / "missing.yaml").string();
    EXPECT_FALSE(profile::LoadProfile(missing, error));
    EXPECT_EQ(error, missing + ": cannot read: No such file or directory");
    EXPECT_FALSE(profile::LoadProfile(dir.Path().string(), error));
    EXPECT_EQ(error.rfind(dir.Path().string() + ": ", 0), 0u) << error;
    const std::string bad = (dir.Path() / "bad.yaml").string();
    std::ofstream(bad) << "devices:\n  - device: 300\n";
    EXPECT_FALSE(profile::LoadProfile(bad, error));
    EXPECT_EQ(error, bad + ":2:13: device must be a whole number from 1 to 247, not \"300\"");
    const std::string good = (dir.Path() / "good.yaml").string();
    std::ofstream(good) << kExample;
    EXPECT_TRUE(profile::LoadProfile(good, error)) << error;
}

}  // namespace
