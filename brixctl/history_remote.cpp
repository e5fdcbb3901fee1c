// brixctl history --from URL (history_remote.h). What the server sends is untrusted: bounded
// in size and time, only http and https (redirects too), and every row checked as it is read.
#include "brixctl/history_remote.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "brixctl/curl_api.h"
#include "brixctl/history_json.h"
#include "brixctl/session.h"
#include "domain/clock.h"
#include "domain/text.h"
#include "history/history_table.h"

#ifndef BRIX_VERSION
#error "BRIX_VERSION comes from the project's version"
#endif

namespace brixctl {

namespace {

using brix::history::Millis;
using nlohmann::json;

constexpr std::size_t kMaxBody = 64 << 20;  // far beyond what a served range holds
constexpr long kConnectSeconds = 10;
constexpr long kTotalSeconds = 120;

struct Download {
    std::string body;
    bool tooLarge = false;
};

std::size_t take(char* data, std::size_t size, std::size_t count, void* cls) {
    auto& d = *static_cast<Download*>(cls);
    if (d.body.size() + size * count > kMaxBody) {
        d.tooLarge = true;
        return 0;  // ends the transfer
    }
    d.body.append(data, size * count);
    return size * count;
}

int progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return Session::interrupted() ? 1 : 0;  // Ctrl-C ends a slow transfer too
}

std::string percentEncoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// A minimum, mean and maximum of the server's, back into the store's units (`scale` as the
// server multiplied them); false when it is no such triple.
bool triple(const json& row, const char* key, double scale, std::array<double, 3>& out) {
    const auto it = row.find(key);
    if (it == row.end() || !it->is_object())
        return false;
    double v[3];
    const char* names[3] = {"min", "mean", "max"};
    for (int i = 0; i < 3; ++i) {
        const auto value = it->find(names[i]);
        if (value == it->end() || !value->is_number())
            return false;
        v[i] = value->get<double>() / scale;
        if (!std::isfinite(v[i]))
            return false;
    }
    // A negative scale turned the smallest into the largest.
    out = scale < 0 ? std::array<double, 3>{v[2], v[1], v[0]}
                    : std::array<double, 3>{v[0], v[1], v[2]};
    return true;
}

bool timeOf(const json& row, Millis& t) {
    const auto it = row.find("time");
    if (it == row.end() || !it->is_string())
        return false;
    const auto parsed = parseTime(it->get<std::string>(), brix::unixMsNow());
    if (!parsed)
        return false;
    t = *parsed;
    return true;
}

}  // namespace

RemoteHistory::RemoteHistory(std::string base, Millis since, Millis until, std::string caFile)
    : base_(std::move(base)), since_(since), until_(until), caFile_(std::move(caFile)) {
    while (!base_.empty() && base_.back() == '/')
        base_.pop_back();
}

std::string RemoteHistory::shown() const {
    // "http://user:secret@host" shown as "http://user@host".
    const std::size_t scheme = base_.find("://");
    const std::size_t at = base_.find('@', scheme == std::string::npos ? 0 : scheme + 3);
    const std::size_t slash = base_.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (scheme == std::string::npos || at == std::string::npos || at > slash)
        return base_;
    const std::size_t colon = base_.find(':', scheme + 3);
    return colon < at ? base_.substr(0, colon) + base_.substr(at) : base_;
}

namespace {

// A transfer from the served history with what every one of them takes: http and https only
// (redirects too), bounded waits, gzip, credentials from ~/.netrc, the server's authority.
CURL* startTransfer(const CurlApi& api, const std::string& url, const std::string& caFile,
                    char* why) {
    CURL* curl = api.init();
    if (curl == nullptr)
        return nullptr;
    api.setopt(curl, CURLOPT_URL, url.c_str());
    api.setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    api.setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api.setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    api.setopt(curl, CURLOPT_MAXREDIRS, 3L);
    api.setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    api.setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api.setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // gzip, as the server offers it
    api.setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
    api.setopt(curl, CURLOPT_USERAGENT, "brixctl/" BRIX_VERSION);
    api.setopt(curl, CURLOPT_NOPROGRESS, 0L);
    api.setopt(curl, CURLOPT_ERRORBUFFER, why);
    if (!caFile.empty())
        api.setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    return curl;
}

}  // namespace

bool RemoteHistory::get(const std::string& what, int points, std::string& body) {
    error_.clear();
    const std::string url = base_ + "/api/v1/history/" + what +
                            "?since=" + percentEncoded(brix::history::isoTime(since_)) +
                            "&until=" + percentEncoded(brix::history::isoTime(until_)) +
                            (points > 0 ? "&points=" + std::to_string(points) : "");
    const CurlApi* api = curlApi();
    if (api == nullptr) {
        error_ = kNoCurl;
        return false;
    }
    Download d;
    char why[CURL_ERROR_SIZE] = "";
    CURL* curl = startTransfer(*api, url, caFile_, why);
    if (curl == nullptr) {
        error_ = "cannot start a transfer";
        return false;
    }
    api->setopt(curl, CURLOPT_TIMEOUT, kTotalSeconds);
    api->setopt(curl, CURLOPT_WRITEFUNCTION, take);
    api->setopt(curl, CURLOPT_WRITEDATA, &d);
    api->setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    const CURLcode rc = api->perform(curl);
    long status = 0;
    api->getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    api->cleanup(curl);
    if (rc != CURLE_OK) {
        error_ = d.tooLarge                        ? "the answer is larger than 64 MB"
                 : rc == CURLE_ABORTED_BY_CALLBACK ? "interrupted"
                 : why[0] != '\0'                  ? why
                                                   : api->strerror(rc);
        return false;
    }
    if (status != 200) {
        // The server's reason where it gave one as JSON.
        const json reason = json::parse(d.body, nullptr, false);
        error_ = "HTTP " + std::to_string(status) +
                 (status == 401 ? " (a user and password are needed: in the URL, "
                                  "https://USER:PASSWORD@HOST/, or in ~/.netrc)"
                                : "") +
                 (reason.is_object() && reason.contains("error") && reason["error"].is_string()
                      ? ": " + brix::visibleText(reason["error"].get<std::string>().substr(0, 200))
                      : std::string());
        return false;
    }
    body = std::move(d.body);
    return true;
}

namespace {

// How deep arrays and objects nest in `text`, strings left out; past `limit` it stops counting.
int nesting(const std::string& text, int limit) {
    int depth = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size() && deepest <= limit; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// The rows of `body` (a JSON array) through `read`, or why not.
template <typename Row, typename Read>
std::vector<Row> rowsOf(const std::string& body, std::string& error, Read read) {
    std::vector<Row> rows;
    // A row is an object of objects: deeper nesting is no history, and parsed it would take
    // the stack (the parser recurses).
    if (nesting(body, 4) > 3) {
        error = "the answer is no history (nested deeper than its rows are)";
        return rows;
    }
    const json all = json::parse(body, nullptr, false);
    if (!all.is_array()) {
        error = "the answer is no history (no JSON array)";
        return rows;
    }
    rows.reserve(all.size());
    for (const json& row : all) {
        Row r;
        if (!row.is_object() || !read(row, r)) {
            error = "a row of the answer is none of a history: " +
                    brix::visibleText(
                        row.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 120));
            rows.clear();
            return rows;
        }
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace

std::vector<brix::history::RfRow> RemoteHistory::rf(int points) {
    std::string body;
    if (!get("samples", points, body))
        return {};
    return rowsOf<brix::history::RfRow>(body, error_, [](const json& row, auto& r) {
        const auto samples = row.find("samples");
        if (!timeOf(row, r.t) || samples == row.end() || !samples->is_number_integer())
            return false;
        r.samples = samples->template get<int>();
        return triple(row, "receive_frequency_mhz", 0.1, r.fields[0]) &&
               triple(row, "receive_rate_code", 1, r.fields[1]) &&
               triple(row, "transmit_frequency_mhz", 0.1, r.fields[2]) &&
               triple(row, "transmit_rate_code", 1, r.fields[3]) &&
               triple(row, "attenuation_dbmv", -2, r.fields[4]);
    });
}

std::vector<brix::history::StatisticsRow> RemoteHistory::statistics(int points) {
    std::string body;
    if (!get("statistics", points, body))
        return {};
    return rowsOf<brix::history::StatisticsRow>(body, error_, [](const json& row, auto& r) {
        const auto reports = row.find("reports");
        const auto seconds = row.find("seconds");
        if (!timeOf(row, r.t) || reports == row.end() || !reports->is_number_integer() ||
            seconds == row.end() || !seconds->is_number())
            return false;
        r.reports = reports->template get<int>();
        r.seconds = seconds->template get<double>();
        for (std::size_t k = 0; k < brix::history::kCounts; ++k) {
            const std::string name = brix::history::kCountNames[k];
            const auto total = row.find(name + "_total");
            if (!triple(row, (name + "_per_second").c_str(), 1, r.rates[k]) || total == row.end() ||
                !total->is_number())
                return false;
            r.totals[k] = total->template get<double>();
        }
        return true;
    });
}

namespace {

bool eventOf(const json& row, brix::history::Event& e) {
    if (!row.is_object())
        return false;
    const auto kind = row.find("kind");
    const auto text = row.find("text");
    const auto program = row.find("program");
    if (!timeOf(row, e.t) || kind == row.end() || !kind->is_string() || text == row.end() ||
        !text->is_string() || program == row.end() || !program->is_string())
        return false;
    const auto k = brix::history::eventKindFromName(kind->template get<std::string>());
    if (!k)
        return false;
    e.kind = *k;
    // As a store holds them: bounded texts.
    e.text = text->template get<std::string>().substr(0, brix::history::kMaxEventText);
    e.program = program->template get<std::string>().substr(0, 64);
    return true;
}

// The live stream as it comes: server-sent events, each "event: NAME" and "data: JSON" lines
// and an empty line.
struct Stream {
    const std::function<void(const brix::history::Event&)>* onEvent;
    const std::function<void()>* onConnected;
    const std::atomic<bool>* stop;
    std::string pending;
    bool connected = false;
    bool tooLarge = false;
    bool malformed = false;
};

constexpr std::size_t kMaxMessage = 1 << 20;

std::size_t takeStream(char* data, std::size_t size, std::size_t count, void* cls) {
    auto& s = *static_cast<Stream*>(cls);
    s.pending.append(data, size * count);
    for (std::size_t end; (end = s.pending.find("\n\n")) != std::string::npos;) {
        const std::string message = s.pending.substr(0, end);
        s.pending.erase(0, end + 2);
        std::string name, payload;
        std::size_t at = 0;
        while (at < message.size()) {
            std::size_t eol = message.find('\n', at);
            if (eol == std::string::npos)
                eol = message.size();
            const std::string line = message.substr(at, eol - at);
            at = eol + 1;
            if (line.rfind("event: ", 0) == 0)
                name = line.substr(7);
            else if (line.rfind("data: ", 0) == 0)
                payload += line.substr(6);
        }
        if (!s.connected && !name.empty()) {
            s.connected = true;
            (*s.onConnected)();
        }
        if (name != "event")
            continue;
        brix::history::Event e;
        if (nesting(payload, 2) > 1 || !eventOf(json::parse(payload, nullptr, false), e)) {
            s.malformed = true;
            return 0;
        }
        (*s.onEvent)(e);
    }
    if (s.pending.size() > kMaxMessage) {
        s.tooLarge = true;
        return 0;
    }
    return size * count;
}

int stopWhenAsked(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return Session::interrupted() || static_cast<std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

}  // namespace

std::vector<brix::history::Event> RemoteHistory::events() {
    std::string body;
    if (!get("events", 0, body))
        return {};
    return rowsOf<brix::history::Event>(body, error_,
                                        [](const json& row, auto& e) { return eventOf(row, e); });
}

bool RemoteHistory::follow(const std::function<void(const brix::history::Event&)>& onEvent,
                           const std::function<void()>& onConnected,
                           const std::atomic<bool>& stop) {
    error_.clear();
    const CurlApi* api = curlApi();
    if (api == nullptr) {
        error_ = kNoCurl;
        return false;
    }
    char why[CURL_ERROR_SIZE] = "";
    CURL* curl = startTransfer(*api, base_ + "/api/v1/stream", caFile_, why);
    if (curl == nullptr) {
        error_ = "cannot start a transfer";
        return false;
    }
    Stream s{&onEvent, &onConnected, &stop, {}, false, false, false};
    // The server says something every 15 s at least: a minute of nothing is a dead peer.
    api->setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api->setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    api->setopt(curl, CURLOPT_WRITEFUNCTION, takeStream);
    api->setopt(curl, CURLOPT_WRITEDATA, &s);
    api->setopt(curl, CURLOPT_XFERINFOFUNCTION, stopWhenAsked);
    api->setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stop));
    const CURLcode rc = api->perform(curl);
    long status = 0;
    api->getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    api->cleanup(curl);
    if (rc == CURLE_ABORTED_BY_CALLBACK)
        return true;  // asked to stop
    error_ = s.tooLarge    ? "a message of the stream is larger than 1 MB"
             : s.malformed ? "the stream sent an event that is no event of a history"
             : status != 0 && status != 200 ? "HTTP " + std::to_string(status)
             : rc != CURLE_OK ? (why[0] != '\0' ? std::string(why) : api->strerror(rc))
                              : "the server ended the stream";
    return false;
}

}  // namespace brixctl
