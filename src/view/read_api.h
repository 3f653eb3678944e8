// Answers of the read side: run list, run detail, download, and the dashboard page.
#pragma once

#include <string>
#include <string_view>

#include "server/response.h"
#include "store/json.h"
#include "store/run_store.h"

namespace torvesk {

Response run_list(RunStore& store, const std::string& data_dir);
Response run_detail(RunStore& store, const std::string& run_id);
Response run_download(RunStore& store, const std::string& run_id);
Response dashboard_page();

// The detail and download bodies of one run, whether memory holds it or it was read from its
// file: the same writer for both.
void write_run_detail(TextBuffer& out, const std::string& run_id, const Run& run);
void write_run_download(std::string& out, const Run& run);

// The embedded page, byte for byte as in assets/dashboard/index.html (generated at build time).
std::string_view dashboard_html();

}  // namespace torvesk
