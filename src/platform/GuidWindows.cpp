// Identifiers from the system's GUID generator (CoCreateGuid, random version 4
// GUIDs) written in the registry form by StringFromGUID2.
#include <objbase.h>
#include <windows.h>

#include <cstring>
#include <system_error>

#include "platform/Guid.h"

namespace lp::platform {

// NewGuid and GuidToRegistryForm copy raw bytes between the two types, so unequal sizes would let
// memcpy run past one of them. Only the size is compared.
static_assert(sizeof(Guid) == sizeof(GUID), "Guid has the layout of GUID");

Guid NewGuid() {
  GUID native;
  const HRESULT result = CoCreateGuid(&native);
  if (FAILED(result)) {
    throw std::system_error(static_cast<int>(result), std::system_category(), "CoCreateGuid");
  }
  Guid guid;
  std::memcpy(&guid, &native, sizeof(guid));
  return guid;
}

// The result counts the terminating null: 38 characters of text give 39. 0 means that no text was
// made.
size_t GuidToRegistryForm(const Guid& guid, char16_t* buffer, size_t capacity) {
  if (buffer == nullptr || capacity < kGuidRegistryFormLength + 1) return 0;
  GUID native;
  std::memcpy(&native, &guid, sizeof(native));
  // StringFromGUID2 takes an int; without the cap a huge capacity could turn negative.
  const int limit = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(capacity);
  const int written = StringFromGUID2(native, reinterpret_cast<LPOLESTR>(buffer), limit);
  return written > 0 ? static_cast<size_t>(written) : 0;
}

}  // namespace lp::platform
