/*
 * Lists network adapters from the JSON that a PowerShell script prints. parseAdapterScan accepts a
 * lone object or an array and sends each entry through readAdapter, which picks the fields by name
 * and derives kind and label from the description. One malformed entry fails the whole scan, so a
 * caller gets a full list or an error. unicastIfOptionValue is separate and only lays out an
 * interface index as bytes.
 */
#include "net/windows/adapter_scan.h"

#include <nlohmann/json.hpp>

#include "common/byte_order.h"
#include "common/strings.h"

namespace korvane {

// Adapters without an IPv4 address are skipped, while one without a default route stays in with a
// null gw. The pipe into ConvertTo-Json unrolls the array: no adapters print nothing, and a single
// one prints as a bare object, which is why the parser handles both.
const std::string_view kAdapterScanScript =
    "$out = @()\n"
    "Get-NetAdapter | Where-Object { $_.Status -eq 'Up' -and $_.InterfaceDescription -notlike '*Korvane*' } | "
    "ForEach-Object {\n"
    "  $a = $_\n"
    "  $ip = (Get-NetIPAddress -InterfaceIndex $a.ifIndex -AddressFamily IPv4 -ErrorAction SilentlyContinue | "
    "Select-Object -First 1).IPAddress\n"
    "  $gw = (Get-NetRoute -InterfaceIndex $a.ifIndex -DestinationPrefix '0.0.0.0/0' -ErrorAction SilentlyContinue | "
    "Select-Object -First 1).NextHop\n"
    "  if ($ip) {\n"
    "    $out += [pscustomobject]@{ name=$a.Name; desc=$a.InterfaceDescription; ip=$ip; gw=$gw; "
    "speed=[string]$a.LinkSpeed; ifindex=$a.ifIndex }\n"
    "  }\n"
    "}\n"
    "$out | ConvertTo-Json -Compress";

namespace {

using nlohmann::json;

// Keys match without regard to case: an exact match first, then the first key
// that equals it ignoring ASCII case.
const json* field(const json& object, std::string_view key) {
  if (auto exact = object.find(key); exact != object.end()) return &*exact;
  // The json type keeps its keys sorted, so if "IP" and "Ip" are present but "ip" is not, "IP"
  // wins.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (equalFoldAscii(it.key(), key)) return &*it;
  }
  return nullptr;
}

Result<void> readText(const json& object, std::string_view key, std::string& out) {
  const json* value = field(object, key);
  // A missing key and a null both leave the target as it was, so an adapter without a gateway gets
  // an empty string, not an error.
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) {
    return failf("json: cannot unmarshal {} into field \"{}\" of type string", value->type_name(), key);
  }
  out = value->get<std::string>();
  return {};
}

Result<detectedAdapter> readAdapter(const json& object) {
  if (!object.is_object()) return failf("json: cannot unmarshal {} into an adapter object", object.type_name());
  detectedAdapter adapter;
  for (auto [key, target] : {std::pair<std::string_view, std::string*>{"name", &adapter.Name},
                             {"desc", &adapter.Desc},
                             {"ip", &adapter.LocalIP},
                             {"gw", &adapter.Gateway},
                             {"speed", &adapter.Speed}}) {
    if (auto ok = readText(object, key, *target); !ok) return fail(ok.error());
  }
  if (const json* index = field(object, "ifindex"); index != nullptr && !index->is_null()) {
    if (!index->is_number_integer()) {
      return failf("json: cannot unmarshal {} into field \"ifindex\" of type int", index->type_name());
    }
    // The parser stores non-negative integers as unsigned, so 9223372036854775808 would pass the
    // integer test and turn negative in the conversion below.
    if (index->is_number_unsigned() && index->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return fail("json: cannot unmarshal number into field \"ifindex\" of type int");
    }
    adapter.IfIndex = index->get<int64_t>();
  }
  auto kind = classify(adapter.Desc);
  adapter.Kind = kind.kind;
  adapter.Label = kind.label;
  return adapter;
}

}  // namespace

Result<std::vector<detectedAdapter>> parseAdapterScan(std::string_view output) {
  std::string_view text = trimSpace(output);
  std::vector<detectedAdapter> adapters;
  // An empty result is a success with no adapters. It must be caught before parsing, which would
  // reject empty text, and before front(), which needs at least one character.
  if (text.empty() || text == "null") return adapters;
  json document;
  try {
    document = json::parse(text.begin(), text.end());
  } catch (const json::exception& error) {
    return failf("cannot read the adapter list: {}", error.what());
  }
  if (text.front() == '{') {
    auto adapter = readAdapter(document);
    if (!adapter) return fail(adapter.error());
    adapters.push_back(std::move(*adapter));
    return adapters;
  }
  if (!document.is_array()) return failf("json: cannot unmarshal {} into an adapter list", document.type_name());
  for (const auto& item : document) {
    auto adapter = readAdapter(item);
    if (!adapter) return fail(adapter.error());
    adapters.push_back(std::move(*adapter));
  }
  return adapters;
}

std::array<uint8_t, 4> unicastIfOptionValue(uint32_t ifIndex) {
  std::array<uint8_t, 4> out{};
  // The most significant byte goes first, whatever the machine's order: index 12 becomes 0, 0, 0,
  // 12.
  putU32(out.data(), ifIndex);
  return out;
}

}  // namespace korvane
