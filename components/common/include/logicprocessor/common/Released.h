// Objects of the contracts (settings, rule lists, filters, database
// objects) end with their Release, not with delete. Released<T> owns one and
// releases it when it goes, also when an exception leaves the scope.
//
// A Release may raise; the guard runs in destructors, so a raise goes no
// further: it is handed to the guard's `onRaise` (which must not raise
// either), or ignored when there is none, as on a failure path where the
// failure that got there is the one being reported.
#pragma once

#include <memory>

namespace lp {

struct ReleaseObject {
  void (*onRaise)() noexcept = nullptr;

  template <class T>
  void operator()(T* object) const noexcept {
    try {
      object->Release();
    } catch (...) {
      if (onRaise != nullptr) onRaise();
    }
  }
};

template <class T>
using Released = std::unique_ptr<T, ReleaseObject>;

}  // namespace lp
