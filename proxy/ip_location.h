#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane {

// True for a textual IPv4 or IPv6 address (no brackets, no port).
bool is_ip_address(const std::string& text);

// Addresses of outside services must be HTTPS; plain HTTP is accepted only
// for the loopback host names ("localhost", "127.0.0.1", "::1"), where a
// self-hosted stand-in runs on the same machine.
bool is_allowed_service_url(const std::string& url);

// A service base address with surrounding blanks and trailing "/" removed.
std::string service_base_url(const std::string& url);

// Where a location lookup goes and whom it trusts.
struct GeolocationOptions {
    std::string service_url;             // base address; "/{ip}?lang=zh" is appended
    std::filesystem::path ca_file;       // empty: the system's certificate store
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds read_timeout{10000};
};

struct IpLocation {
    std::string country;
    std::string region;
    std::string city;
    bool operator==(const IpLocation&) const = default;
};

// Country, region and city of a public address, asked directly (never
// through a proxy). Throws AppError for a text that is not an IP address;
// every failure of the service itself gives an empty location.
IpLocation lookup_ip_location(const std::string& ip, const GeolocationOptions& options);

// The display label: region and city (a foreign country in front), English
// names of the table translated, repeats dropped, joined with " · ".
std::string format_ip_location(const std::optional<IpLocation>& location);

}  // namespace orvane
