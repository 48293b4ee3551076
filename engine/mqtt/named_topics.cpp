/*
 * Turns the named values that NamedValues computes into MQTT messages. Refreshed, Expired and
 * Current each let m_values fill m_scratch, make a message of each entry and empty m_scratch
 * again. m_published holds the last text sent per point and decides whether an unchanged value is
 * held back.
 */
#include "named_topics.h"

#include <utility>

namespace mqtt {

NamedTopics::NamedTopics(std::string base, bool everyTime,
                         std::shared_ptr<const profile::Profile> profile)
    : m_base(std::move(base)), m_everyTime(everyTime), m_values(std::move(profile)) {}

std::string NamedTopics::Topic(const profile::NamedDevice& device,
                               const profile::NamedPoint& point) const {
    // Names are letters, digits, '_' and '-': safe topic levels as they are.
    return m_base + "/" + profile::DeviceLabel(device) + "/" + point.name;
}

void NamedTopics::Refreshed(uint8_t device, uint8_t pointType, int32_t firstPoint,
                            const uint16_t* values, int32_t count, std::vector<Message>& out) {
    m_values.Refreshed(device, pointType, firstPoint, values, count, m_scratch);
    for (profile::NamedValue& named : m_scratch) {
        // A point not in m_published, at first or after Expired or Republish, is inserted here and
        // sent. With m_everyTime off, "23.4" after "23.4" is skipped.
        const auto [entry, fresh] = m_published.try_emplace(named.point, named.value.text);
        if (!fresh) {
            if (!m_everyTime && entry->second == named.value.text) continue;
            // Copied before the push below moves the text away.
            entry->second = named.value.text;
        }
        out.push_back({Topic(*named.device, *named.point), std::move(named.value.text)});
    }
    m_scratch.clear();
}

void NamedTopics::Expired(uint8_t device, uint8_t pointType, int32_t firstPoint, int32_t count,
                          std::vector<Message>& out) {
    m_values.Expired(device, pointType, firstPoint, count, m_scratch);
    for (const profile::NamedValue& named : m_scratch) {
        // Forgetting the text lets the next value out even when it equals the one just cleared.
        m_published.erase(named.point);
        out.push_back({Topic(*named.device, *named.point), std::string()});
    }
    m_scratch.clear();
}

void NamedTopics::Current(std::vector<Message>& out) {
    m_values.Current(m_scratch);
    for (profile::NamedValue& named : m_scratch) {
        m_published[named.point] = named.value.text;
        out.push_back({Topic(*named.device, *named.point), std::move(named.value.text)});
    }
    m_scratch.clear();
}

}  // namespace mqtt
