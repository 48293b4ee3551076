// The profile loader on any bytes: what it refuses says where, and what it
// takes holds, checked here apart from the loader: devices 1 to 247 once
// each, names of the allowed characters and unique, every value inside the
// address space, no two multi-word values sharing a register. Every point
// then decodes any words, and named values follow blocks of any layout.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "named_values.h"
#include "point_value.h"
#include "profile.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool GoodName(const std::string& name) {
    bool digitsOnly = true;
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_' && c != '-') return false;
        digitsOnly = digitsOnly && digit;
    }
    return !name.empty() && !digitsOnly;
}

void CheckProfile(const profile::Profile& p) {
    std::set<int> devices;
    std::set<std::string> deviceNames;
    for (const profile::NamedDevice& d : p.Devices()) {
        Check(d.device >= 1 && d.device <= 247 && devices.insert(d.device).second);
        Check(d.name.empty() || (GoodName(d.name) && deviceNames.insert(d.name).second));
        Check(p.DeviceName(d.device) == d.name);
        std::set<std::string> names;
        std::set<std::pair<int, int>> wideWords;  // table, address
        for (const profile::NamedPoint& point : d.points) {
            Check(GoodName(point.name) && names.insert(point.name).second);
            const int words = profile::WordCount(point.type);
            Check(point.address + words <= 65536);
            const bool bits =
                point.table == profile::Table::Coil || point.table == profile::Table::Discrete;
            Check(!bits || (point.type == profile::ValueType::Bool && point.bit < 0));
            Check(point.bit < 16 && (point.bit < 0 || point.type == profile::ValueType::Bool));
            for (const unsigned char c : point.unit) Check(c >= 0x20 && c != 0x7f);
            if (words > 1)
                for (int i = 0; i < words; ++i)
                    Check(
                        wideWords.emplace(static_cast<int>(point.table), point.address + i).second);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    std::optional<profile::Profile> loaded = profile::ParseProfile(text, "f.yaml", error);
    if (!loaded) {
        Check(error.rfind("f.yaml:", 0) == 0);
        return 0;
    }
    Check(error.empty());
    CheckProfile(*loaded);
    // The input's own bytes as words: every point decodes them.
    uint16_t words[4] = {};
    for (size_t i = 0; i < 8 && i < size; ++i)
        words[i / 2] = static_cast<uint16_t>(words[i / 2] << 8 | data[size - 1 - i]);
    for (const profile::NamedDevice& d : loaded->Devices())
        for (const profile::NamedPoint& point : d.points) {
            const profile::PointValue v = profile::DecodePoint(point, words);
            Check(!v.text.empty() && !v.json.empty());
        }
    // Blocks around each point, refreshed and expired: values only while fresh.
    auto shared = std::make_shared<const profile::Profile>(std::move(*loaded));
    profile::NamedValues named(shared);
    std::vector<profile::NamedValue> out;
    const std::vector<uint16_t> values(8, words[0]);
    for (const profile::NamedDevice& d : shared->Devices())
        for (const profile::NamedPoint& point : d.points) {
            const int32_t first = std::max<int32_t>(point.address - 1, 0);
            const int32_t count = std::min<int32_t>(4, 65536 - first);
            named.Refreshed(d.device, static_cast<uint8_t>(point.table), first + 1, values.data(),
                            count, out);
        }
    for (const profile::NamedValue& v : out) Check(v.device != nullptr && v.point != nullptr);
    for (const profile::NamedDevice& d : shared->Devices())
        for (const profile::NamedPoint& point : d.points) {
            const int32_t first = std::max<int32_t>(point.address - 1, 0);
            const int32_t count = std::min<int32_t>(4, 65536 - first);
            named.Expired(d.device, static_cast<uint8_t>(point.table), first + 1, count, out);
        }
    out.clear();
    named.Current(out);
    Check(out.empty());  // every block expired
    return 0;
}
