#include "metrics_text.h"

#include <sstream>
#include <utility>

#include "prometheus/text_serializer.h"

namespace metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

MetricFamily Family(const char* name, const char* help, MetricType type) {
    return MetricFamily{name, help, type, {}};
}

ClientMetric Sample(Labels labels) {
    ClientMetric m;
    m.label = std::move(labels);
    return m;
}

void AddCounter(MetricFamily& family, Labels labels, double value) {
    ClientMetric m = Sample(std::move(labels));
    m.counter.value = value;
    family.metric.push_back(std::move(m));
}

void AddGauge(MetricFamily& family, Labels labels, double value) {
    ClientMetric m = Sample(std::move(labels));
    m.gauge.value = value;
    family.metric.push_back(std::move(m));
}

Labels DeviceLabels(const std::string& line, uint8_t device, const std::string& name) {
    Labels labels{{"line", line}, {"device", std::to_string(device)}};
    if (!name.empty()) labels.push_back({"name", name});
    return labels;
}

Labels With(Labels labels, const char* name, std::string value) {
    labels.push_back({name, std::move(value)});
    return labels;
}

void CounterIfSet(std::vector<MetricFamily>& out, const char* name, const char* help,
                  const std::string& line, const std::optional<uint64_t>& value) {
    if (!value) return;
    MetricFamily f = Family(name, help, MetricType::Counter);
    AddCounter(f, {{"line", line}}, static_cast<double>(*value));
    out.push_back(std::move(f));
}

}  // namespace

std::vector<MetricFamily> Families(const Snapshot& s) {
    std::vector<MetricFamily> out;
    const std::string& line = s.line;

    MetricFamily frames = Family("tavrel_frames_total", "Frames received on each side of the line.",
                                 MetricType::Counter);
    MetricFamily checks =
        Family("tavrel_check_errors_total", "Frames that failed their check (CRC or LRC), by side.",
               MetricType::Counter);
    const char* const kSides[2] = {"master", "slave"};
    for (size_t side = 0; side < 2; ++side) {
        AddCounter(frames, {{"line", line}, {"side", kSides[side]}},
                   static_cast<double>(s.frames[side]));
        AddCounter(checks, {{"line", line}, {"side", kSides[side]}},
                   static_cast<double>(s.checkErrors[side]));
    }
    out.push_back(std::move(frames));
    out.push_back(std::move(checks));

    MetricFamily polls = Family("tavrel_device_polls_total", "Polls the master sent the device.",
                                MetricType::Counter);
    MetricFamily answers =
        Family("tavrel_device_answers_total", "Polls the device answered with a normal response.",
               MetricType::Counter);
    MetricFamily exceptions =
        Family("tavrel_device_exceptions_total",
               "Polls the device answered with an exception response, by exception code.",
               MetricType::Counter);
    MetricFamily noAnswer = Family("tavrel_device_no_answer_total",
                                   "Polls of the device that got no answer.", MetricType::Counter);
    MetricFamily up =
        Family("tavrel_device_up", "1 while the device is available, else 0.", MetricType::Gauge);
    MetricFamily times = Family("tavrel_device_response_seconds",
                                "Time from the poll's first byte to the response's first byte.",
                                MetricType::Histogram);
    for (const DeviceMetrics& d : s.devices) {
        const Labels labels = DeviceLabels(line, d.device, d.name);
        AddCounter(polls, labels, static_cast<double>(d.polls));
        AddCounter(answers, labels, static_cast<double>(d.answers));
        for (const ExceptionCount& e : d.exceptionsByCode)
            AddCounter(exceptions, With(labels, "code", std::to_string(e.code)),
                       static_cast<double>(e.count));
        AddCounter(noAnswer, labels, static_cast<double>(d.noAnswer));
        if (d.up) AddGauge(up, labels, *d.up ? 1 : 0);
        ClientMetric h = Sample(labels);
        h.histogram.sample_count = d.timed;
        h.histogram.sample_sum = d.sumSeconds;
        for (size_t i = 0; i < kResponseBoundsMs.size(); ++i)
            h.histogram.bucket.push_back({d.atMost[i], kResponseBoundsMs[i] / 1000.0});
        times.metric.push_back(std::move(h));
    }
    for (MetricFamily* f : {&polls, &answers, &exceptions, &noAnswer, &up, &times})
        if (!f->metric.empty()) out.push_back(std::move(*f));

    MetricFamily points =
        Family("tavrel_point_value", "Named values of the profile while fresh.", MetricType::Gauge);
    for (const PointValue& p : s.points) {
        Labels labels = With(DeviceLabels(line, p.device, p.deviceName), "point", p.point);
        if (!p.unit.empty()) labels.push_back({"unit", p.unit});
        AddGauge(points, std::move(labels), p.value);
    }
    if (!points.metric.empty()) out.push_back(std::move(points));

    if (s.serverClients) {
        MetricFamily clients =
            Family("tavrel_server_clients", "Modbus/TCP clients connected.", MetricType::Gauge);
        AddGauge(clients, {{"line", line}}, static_cast<double>(*s.serverClients));
        out.push_back(std::move(clients));
    }
    CounterIfSet(out, "tavrel_mqtt_published_total",
                 "MQTT messages handed to the broker (acknowledged for QoS 1).", line,
                 s.mqttPublished);
    CounterIfSet(out, "tavrel_mqtt_dropped_total",
                 "MQTT messages dropped from the full queue while the broker was slow or gone.",
                 line, s.mqttDropped);
    CounterIfSet(out, "tavrel_capture_frames_written_total", "Frames written to the recording.",
                 line, s.captureWritten);
    return out;
}

std::string Text(const Snapshot& snapshot) {
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, Families(snapshot));
    return text.str();
}

}  // namespace metrics
