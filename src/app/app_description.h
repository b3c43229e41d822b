#pragma once
// The program's fixed description; nothing of it is read at run time.
#include "base/version.h"

namespace velmora::app {

inline constexpr const char* product_name = "Velmora Upscaler";
using velmora::version;
inline constexpr const char* organization = "Velmora";
inline constexpr const char* app_id = "io.velmora.Upscaler";
inline constexpr const char* window_title = "Velmora Upscaler";

inline constexpr int window_width = 900;
inline constexpr int window_height = 700;
inline constexpr int window_min_width = 720;
inline constexpr int window_min_height = 560;

// The page's own origin and the scheme that lets page images show scoped local files.
inline constexpr const char* page_scheme = "velmora";
inline constexpr const char* page_host = "app";
inline constexpr const char* page_url = "velmora://app/index.html";
inline constexpr const char* asset_scheme = "velmora-asset";
// Route of the page's file reads (see ui/bridge.js).
inline constexpr const char* file_route = "/__file";
inline constexpr const char* error_content_type = "application/x-velmora-error";

}  // namespace velmora::app
