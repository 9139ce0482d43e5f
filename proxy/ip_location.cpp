#include "proxy/ip_location.h"

#include "common/app_error.h"
#include "common/json.h"
#include "common/text.h"
#include "common/url_parts.h"
#include "net/http_client.h"
#include "proxy/proxy_authorization.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <map>
#include <vector>

namespace orvane {

bool is_ip_address(const std::string& text) {
    // A bare address only: no zone of a link-local one.
    if (text.find('%') != std::string::npos) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address(text, ec);
    return !ec;
}

std::string service_base_url(const std::string& url) {
    std::string base = trim(url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

bool is_allowed_service_url(const std::string& url) {
    UrlParts parts;
    try {
        parts = split_url(service_base_url(url));
        // The port itself isn't used; the call is here so that an AppError it throws makes the URL
        // count as not allowed.
        url_port(parts);
    } catch (const AppError&) {
        return false;
    }
    if (parts.host.empty() || parts.has_userinfo) return false;
    if (parts.scheme == "https") return true;
    // Plain http is accepted only for these exact loopback names, so other hosts need https.
    return parts.scheme == "http" && (parts.host == "localhost" || parts.host == "127.0.0.1" || parts.host == "::1");
}

IpLocation lookup_ip_location(const std::string& ip, const GeolocationOptions& options) {
    std::string address = trim(ip);
    if (!is_ip_address(address)) throw AppError("IP地址格式无效：" + address);
    IpLocation location;
    if (!is_allowed_service_url(options.service_url)) return location;
    try {
        HttpOptions http;
        http.connect_timeout = options.connect_timeout;
        http.read_timeout = options.read_timeout;
        http.ca_file = options.ca_file;
        HttpClient client;
        HttpResponse response = client.get(service_base_url(options.service_url) + "/" + address + "?lang=zh", http);
        if (!response.ok()) return location;
        Json body = parse_json(response.body, {MAX_PROXY_SERVICE_REPLY_BYTES}, "定位服务的回复");
        if (!body.is_object()) return location;
        auto success = body.find("success");
        if (success != body.end() && success->is_boolean() && !success->get<bool>()) return location;
        location.country = trim(json_as_text(body.value("country", Json())));
        location.region = trim(json_as_text(body.value("region", Json())));
        location.city = trim(json_as_text(body.value("city", Json())));
    } catch (const std::exception&) {
        return {};
    }
    return location;
}

namespace {

// Built once on first use. Keys match exactly, including case, and several spellings may lead to
// one name.
const std::map<std::string, std::string>& location_names() {
    static const std::map<std::string, std::string> names = {
        {"China", "中国"},        {"Chongqing", "重庆"},       {"Chongqing Shi", "重庆"},
        {"Beijing", "北京"},      {"Beijing Shi", "北京"},     {"Shanghai", "上海"},
        {"Shanghai Shi", "上海"}, {"Tianjin", "天津"},         {"Tianjin Shi", "天津"},
        {"Guangdong", "广东"},    {"Guangdong Sheng", "广东"}, {"Sichuan", "四川"},
        {"Sichuan Sheng", "四川"}, {"Jiangsu", "江苏"},        {"Zhejiang", "浙江"},
        {"Hunan", "湖南"},        {"Hubei", "湖北"},           {"Fujian", "福建"},
        {"Shandong", "山东"},     {"Henan", "河南"},           {"Hebei", "河北"},
        {"Anhui", "安徽"},        {"Jiangxi", "江西"},         {"Yunnan", "云南"},
        {"Guizhou", "贵州"},      {"Hainan", "海南"},          {"Guangxi", "广西"},
        {"Shaanxi", "陕西"},      {"Shanxi", "山西"},          {"Liaoning", "辽宁"},
        {"Jilin", "吉林"},        {"Heilongjiang", "黑龙江"},  {"Gansu", "甘肃"},
        {"Qinghai", "青海"},      {"Xinjiang", "新疆"},        {"Ningxia", "宁夏"},
        {"Inner Mongolia", "内蒙古"}, {"Tibet", "西藏"},       {"Hong Kong", "香港"},
        {"Macao", "澳门"},        {"Macau", "澳门"},           {"Taiwan", "台湾"},
        {"Yuzhong", "渝中"},
    };
    return names;
}

// Tries the whole text first, then once more without its suffix. "Hunan Sheng" has no entry, but
// "Hunan" gives 湖南. An unknown name loses its suffix too: "New York City" comes back as "New
// York".
std::string translate(const std::string& value) {
    std::string text = trim(value);
    if (text.empty()) return text;
    const auto& names = location_names();
    if (auto it = names.find(text); it != names.end()) return it->second;
    for (const char* suffix : {"Shi", "Sheng", "Province", "City"}) {
        std::string tail = std::string(" ") + suffix;
        // The strict size comparison makes sure that something is left in front of the suffix.
        if (text.size() > tail.size() && ends_with(text, tail)) {
            // Any whitespace before the suffix counts, not only one blank.
            text = trim(text.substr(0, text.size() - std::string(suffix).size()));
            break;
        }
    }
    if (auto it = names.find(text); it != names.end()) return it->second;
    return text;
}

}  // namespace

std::string format_ip_location(const std::optional<IpLocation>& location) {
    if (!location) return {};
    std::string country = translate(location->country);
    std::vector<std::string> parts;
    // Compared after translation, so "China" and "中国" are both left out of the label.
    if (!country.empty() && country != "中国") parts.push_back(country);
    parts.push_back(translate(location->region));
    parts.push_back(translate(location->city));
    // Keeps the first of equal names in order. Region "Chongqing" with city "Chongqing Shi" gives
    // just 重庆, while city "Yuzhong" gives "重庆 · 渝中".
    std::vector<std::string> kept;
    for (const std::string& part : parts)
        if (!part.empty() && std::find(kept.begin(), kept.end(), part) == kept.end()) kept.push_back(part);
    return join(kept, " · ");
}

}  // namespace orvane
