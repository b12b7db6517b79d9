// What Load File and Save File ask of the platform's file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "settings/settings_image.h"

// Opens the file exclusively (refused while another program holds it) and, when it holds exactly
// SettingsCount bytes, reads them from its start into staged. The number of bytes read: 0 when
// refused, fewer than SettingsCount when a read came up short. The file is closed on return.
std::size_t ReadSettingsFile(const std::wstring& name,
                             std::span<std::uint8_t, SettingsCount> staged);

// Whether the file opens for reading as ReadSettingsFile opens it; it is closed again at once.
bool OpensForReading(const std::wstring& name);

// Writes SettingsImage's settings as the file: a new file beside it, flushed, then put in the old
// one's place, so a save that fails leaves the old file as it was. False when refused or failed.
bool WriteSettingsFile(const std::wstring& name);

// Lower-cases a NUL-terminated text in place, as the platform does for file names.
void LowerCase(wchar_t* text);
