#pragma once
// What the windows share of WebKit's default web context: the packaged pages'
// URI scheme, and the compiled content rules that keep a window's top-level
// documents within its scope. Event-loop thread only.
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "platform/desktop.hpp"

namespace tolm::platform {

// Serves the packaged pages' scheme from `*provider` from now on. A web
// context takes a scheme once per process, so the scheme is registered on the
// first call and later calls only change whose provider answers.
void serve_packaged_pages(const AssetProvider* provider);
// Stops answering from `provider` if it is the one that answers now.
void stop_serving_packaged_pages(const AssetProvider* provider);

// The registrable domain of a host (as the public suffix list has it), or
// the host itself (an address, a bare name).
std::string site_of(const std::string& host);

// Whether the top-level document may load `url`, a web address, in `scope`.
bool within_scope(const WindowSpec::TopLevelScope& scope, std::string_view url);

// Compiles, for the window `label`, content rules that refuse every top-level
// web document outside `scope` before it is requested (a refused load fails
// with a policy error); frames are left alone. They are kept in the user's
// cache; `done` gets the result, to read with finish_top_level_rules.
void save_top_level_rules(const std::string& label, const WindowSpec::TopLevelScope& scope,
                          GAsyncReadyCallback done, gpointer data);
// The compiled rules (the caller's to unref), or null with `error` set.
WebKitUserContentFilter* finish_top_level_rules(GObject* source, GAsyncResult* result,
                                                GError** error);

}  // namespace tolm::platform
