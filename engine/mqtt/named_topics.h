// The named values of a profile on their own topics, beside the raw ones:
//   <prefix>/<line>/<device>/<name>  a named value as plain text, retained
// <device> is the profile's name of the device, else its address. A value
// goes out when it changes (or at every refresh that carries it), and an
// empty retained message clears it when a word it needs is no longer fresh.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mqtt_publish.h"
#include "named_values.h"

namespace mqtt {

class NamedTopics {
public:
    // base: "<prefix>/<line>".
    NamedTopics(std::string base, bool everyTime, std::shared_ptr<const profile::Profile> profile);

    std::string Topic(const profile::NamedDevice& device, const profile::NamedPoint& point) const;

    // As PointTopics: what a refreshed block publishes and an expired one clears.
    void Refreshed(uint8_t device, uint8_t pointType, int32_t firstPoint, const uint16_t* values,
                   int32_t count, std::vector<Message>& out);
    void Expired(uint8_t device, uint8_t pointType, int32_t firstPoint, int32_t count,
                 std::vector<Message>& out);
    // Each value goes out again at its next refresh.
    void Republish() { m_published.clear(); }
    // Appends every fresh named value now, as what was last published: for
    // a broker whose retained state is to be made whole again.
    void Current(std::vector<Message>& out);

private:
    std::string m_base;
    bool m_everyTime;
    profile::NamedValues m_values;
    std::map<const profile::NamedPoint*, std::string> m_published;  // the last text per point
    std::vector<profile::NamedValue> m_scratch;
};

}  // namespace mqtt
