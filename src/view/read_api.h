// Answers of the read side: run list, run detail, the incremental read of a run's new events,
// download, and the dashboard page.
//
// The list, the detail, the incremental read and the download carry a strong ETag that is worked
// out without building the body: for a run from this process's random instance tag, the run's
// incarnation and its count of accepted events; for the list from the instance tag and the
// store's generation. A request whose If-None-Match names the current tag gets a 304 with no
// body instead, decided under the store's lock before any body is built. An empty
// `if_none_match` stands for no such header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/response.h"
#include "store/run_store.h"

namespace torvesk {

Response run_list(RunStore& store, const std::string& data_dir,
                  std::string_view if_none_match = {});
Response run_detail(RunStore& store, const std::string& run_id,
                    std::string_view if_none_match = {});
Response run_download(RunStore& store, const std::string& run_id,
                      std::string_view if_none_match = {});

// The run's held events numbered above `after` (the number of the last event the client holds,
// 0 for none), with the detail's run fields and the cursor figures "first", "next", "oldest" and
// "held"; every held event when the cursor is from an earlier incarnation of the run: when
// `after` lies beyond the run's count, or when `if_none_match` holds this process's tag of
// another incarnation of the run. An unknown run gets the detail's not-found answer. The work
// under the lock grows with the events sent, not with the run's size.
Response run_events_after(RunStore& store, const std::string& run_id, std::uint64_t after,
                          std::string_view if_none_match = {});

// The download's 200 answer of `body`, the run's events as lines: newline-delimited JSON to be
// saved under the run's file name. The caller adds the tag.
Response download_answer(std::string_view run_id, std::string body);

Response dashboard_page();

// The embedded page, byte for byte as in assets/dashboard/index.html (generated at build time).
std::string_view dashboard_html();

}  // namespace torvesk
