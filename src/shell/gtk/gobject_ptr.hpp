#pragma once
// The owner of a GLib object kept beyond one scope (a member, a value handed
// on); within one scope the code uses g_autoptr and g_autofree.
#include <glib-object.h>

#include <memory>

namespace tolm::platform {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object) g_object_unref(object);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace tolm::platform
