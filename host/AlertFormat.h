// How `--alerts` are written.
#pragma once

namespace lp::host {

// xml: the engine's alert elements, one batch a line; json: one alert per
// line, the JSON of docs/delivery.md.
enum class AlertFormat { Xml, Json };

}  // namespace lp::host
