// The COM numbering: which serial node each COM name stands for, by Wine's rule and beyond it.
#include "link/com_numbering.h"

#include <algorithm>
#include <compare>
#include <cstddef>
#include <optional>

namespace {

constexpr std::string_view DeviceFolder = "/dev/";
constexpr std::string_view DeviceSeries[] = {"ttyS", "ttyUSB", "ttyACM"};
constexpr std::size_t MostPorts = 99;

// A node's place in the numbering: its series (index into DeviceSeries) and its index there.
struct SeriesPlace {
  std::size_t Series;
  unsigned Index;
  friend auto operator<=>(const SeriesPlace&, const SeriesPlace&) = default;
};

// "/dev/ttyUSB12" is the series ttyUSB, index 12; the index is written as the kernel writes it.
std::optional<SeriesPlace> PlaceOf(std::string_view path) {
  if (!path.starts_with(DeviceFolder)) return std::nullopt;
  path.remove_prefix(DeviceFolder.size());
  for (std::size_t series = 0; series < std::size(DeviceSeries); ++series) {
    if (!path.starts_with(DeviceSeries[series])) continue;
    const std::string_view digits = path.substr(DeviceSeries[series].size());
    if (digits.empty() || digits.size() > 6 || (digits.front() == '0' && digits.size() > 1) ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    unsigned index = 0;
    for (const char digit : digits) index = index * 10 + static_cast<unsigned>(digit - '0');
    return SeriesPlace{series, index};
  }
  return std::nullopt;
}

std::string PathOf(const SeriesPlace& place) {
  return std::string(DeviceFolder) + std::string(DeviceSeries[place.Series]) +
         std::to_string(place.Index);
}

}  // namespace

int ComPortNumber(std::wstring_view name) {
  constexpr std::wstring_view prefix = L"COM";
  if (!name.starts_with(prefix)) return 0;
  const std::wstring_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 2 || digits.front() == L'0') return 0;
  int number = 0;
  for (const wchar_t digit : digits) {
    if (digit < L'0' || digit > L'9') return 0;
    number = number * 10 + (digit - L'0');
  }
  return number;
}

bool IsNumberedSeriesPath(std::string_view path) { return PlaceOf(path).has_value(); }

std::vector<std::string> NumberComDevices(const std::vector<std::string>& present) {
  std::vector<SeriesPlace> places;
  for (const std::string& path : present) {
    if (const std::optional<SeriesPlace> place = PlaceOf(path)) places.push_back(*place);
  }
  std::sort(places.begin(), places.end());
  places.erase(std::unique(places.begin(), places.end()), places.end());
  std::vector<SeriesPlace> numbered;
  // Wine's rule: each series from index 0 up to its first gap.
  for (std::size_t series = 0; series < std::size(DeviceSeries); ++series) {
    for (unsigned index = 0;
         std::binary_search(places.begin(), places.end(), SeriesPlace{series, index}); ++index) {
      numbered.push_back({series, index});
    }
  }
  // Then what lies beyond the gaps, in the same order.
  const std::size_t byWine = numbered.size();
  for (const SeriesPlace& place : places) {
    if (std::find(numbered.begin(), numbered.begin() + static_cast<std::ptrdiff_t>(byWine),
                  place) == numbered.begin() + static_cast<std::ptrdiff_t>(byWine)) {
      numbered.push_back(place);
    }
  }
  std::vector<std::string> paths;
  for (std::size_t n = 0; n < numbered.size() && n < MostPorts; ++n) {
    paths.push_back(PathOf(numbered[n]));
  }
  return paths;
}
