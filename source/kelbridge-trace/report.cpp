#include "report.h"

#include <cinttypes>
#include <cstdio>

#include "host_text.h"

namespace kelbridge::trace_tool {

namespace {

// The page before and after its data.  The script draws the tables and
// the timeline from the data; the timeline is an SVG whose view box is
// the time shown, in microseconds from the first trace line, so that
// zooming and moving change the view box alone.
constexpr char kPageStart[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>kelbridge-trace report</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.3em; margin: 0 0 .6em; }
h2 { font-size: 1.1em; margin: 1.4em 0 .4em; }
table { border-collapse: collapse; font-variant-numeric: tabular-nums; }
th, td { padding: .15em .6em; text-align: right; border-bottom: 1px solid #ddd; white-space: nowrap; }
th:last-child, td:last-child { text-align: left; font-family: monospace; }
tr.total td { font-weight: bold; border-top: 2px solid #888; }
ul#notes { padding-left: 1.2em; color: #444; }
#view { color: #444; margin: .3em 0; }
#timeline { display: flex; border: 1px solid #ccc; user-select: none; }
#labels { flex: none; font-family: monospace; font-size: 12px; border-right: 1px solid #ccc; }
#labels div { height: 24px; line-height: 24px; padding: 0 .6em; white-space: nowrap; }
#tracks { flex: auto; cursor: grab; }
rect.call { fill: #3b7dd8; stroke: #3b7dd8; stroke-width: 1px; vector-effect: non-scaling-stroke; }
rect.call.nested { fill: #7fb0ee; stroke: #7fb0ee; }
rect.call:hover { fill: #e8792b; stroke: #e8792b; }
rect.lane { fill: #f6f6f6; }
</style>
</head>
<body>
<h1 id="title"></h1>
<table id="summary">
<thead><tr><th>% self</th><th>self (us)</th><th>total (us)</th><th>calls</th><th>errors</th><th>unwound</th><th>threads</th><th>bind (us)</th>
<th>min (us)</th><th>p50 (us)</th><th>p95 (us)</th><th>p99 (us)</th><th>max (us)</th><th>avg (us)</th><th>export</th></tr></thead>
<tbody></tbody>
</table>
<ul id="notes"></ul>
<h2>Timeline</h2>
<p>One track a thread, each traced call a bar as long as the call: hover a bar for its call, turn the wheel to
zoom, drag to move, double-click to see the whole run.</p>
<div id="view"></div>
<div id="timeline"><div id="labels"></div>
<svg id="tracks" xmlns="http://www.w3.org/2000/svg" preserveAspectRatio="none"></svg></div>
<script id="run-data" type="application/json">
)page";

constexpr char kPageEnd[] = R"page(
</script>
<script>
"use strict";
const run = JSON.parse(document.getElementById("run-data").textContent);
const us = (ns) => (ns / 1000).toFixed(3);
document.title = "kelbridge-trace: " + run.title;
document.getElementById("title").textContent = run.title;

const body = document.querySelector("#summary tbody");
for (const row of run.rows) {
  const tr = body.insertRow();
  if (row.name === "total") tr.className = "total";
  const cells = [row.share.toFixed(2), us(row.self), us(row.total), row.calls, row.errors, row.unwound, row.threads, us(row.binding)];
  if (row.calls > 0 && row.name !== "total") {
    cells.push(us(row.min), us(row.p50), us(row.p95), us(row.p99), us(row.max), us(row.total / row.calls));
  } else {
    cells.push("", "", "", "", "", "");
  }
  cells.push(row.name);
  for (const text of cells) tr.insertCell().textContent = text;
}
const notes = document.getElementById("notes");
for (const note of run.notes) notes.appendChild(document.createElement("li")).textContent = note;
if (run.left_out > 0) {
  notes.appendChild(document.createElement("li")).textContent =
    "the timeline below holds " + run.calls.length + " calls, the first the tool took; " + run.left_out +
    " more are left out of it";
}

const svg = document.getElementById("tracks");
const labels = document.getElementById("labels");
const space = "http://www.w3.org/2000/svg";
const trackHeight = 24, barHeight = 16;
const span = Math.max(run.span / 1000, 0.001);
const height = Math.max(run.threads.length, 1) * trackHeight;
svg.setAttribute("height", height);
const tracks = run.threads.map((thread, index) => {
  labels.appendChild(document.createElement("div")).textContent = "thread " + thread;
  const track = svg.appendChild(document.createElementNS(space, "g"));
  track.setAttribute("class", "track");
  track.dataset.thread = thread;
  const lane = track.appendChild(document.createElementNS(space, "rect"));
  lane.setAttribute("class", "lane");
  lane.setAttribute("x", -span);
  lane.setAttribute("width", 3 * span);
  lane.setAttribute("y", index * trackHeight + 2);
  lane.setAttribute("height", trackHeight - 4);
  return track;
});
// A call nested in another is drawn inside its bar, lower and thinner.
for (const [thread, name, start, duration, depth] of run.calls) {
  const inset = Math.min(depth, 3) * 3;
  const bar = tracks[thread].appendChild(document.createElementNS(space, "rect"));
  bar.setAttribute("class", "call");
  bar.setAttribute("x", start / 1000);
  bar.setAttribute("width", duration / 1000);
  bar.setAttribute("y", thread * trackHeight + (trackHeight - barHeight) / 2 + inset);
  bar.setAttribute("height", barHeight - inset);
  if (depth > 0) bar.classList.add("nested");
  bar.appendChild(document.createElementNS(space, "title")).textContent =
    run.names[name] + ": " + us(duration) + " us, at " + us(start) + " us (thread " + run.threads[thread] + ")";
}

// The time shown: [from, from + width) microseconds.
let from = 0, width = span;
function show() {
  width = Math.min(Math.max(width, 0.001), span);
  from = Math.min(Math.max(from, 0), span - width);
  svg.setAttribute("viewBox", from + " 0 " + width + " " + height);
  document.getElementById("view").textContent =
    "shown: " + from.toFixed(3) + " us to " + (from + width).toFixed(3) + " us of " + span.toFixed(3) + " us";
}
svg.addEventListener("wheel", (event) => {
  event.preventDefault();
  const box = svg.getBoundingClientRect();
  const at = from + (event.clientX - box.left) / box.width * width;
  width *= Math.exp(event.deltaY * 0.002);
  width = Math.min(Math.max(width, 0.001), span);
  from = at - (event.clientX - box.left) / box.width * width;
  show();
}, { passive: false });
let dragged = null;
svg.addEventListener("pointerdown", (event) => { dragged = { x: event.clientX, from }; svg.setPointerCapture(event.pointerId); });
svg.addEventListener("pointermove", (event) => {
  if (dragged === null) return;
  from = dragged.from - (event.clientX - dragged.x) / svg.getBoundingClientRect().width * width;
  show();
});
svg.addEventListener("pointerup", () => { dragged = null; });
svg.addEventListener("dblclick", () => { from = 0; width = span; show(); });
show();
document.body.dataset.drawn = "yes";
</script>
</body>
</html>
)page";

std::string Number(std::uint64_t value) { return std::to_string(value); }

std::string Share(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

std::string RowJson(const SummaryRow& row) {
  return "{\"name\":\"" + JsonText(row.name) + "\",\"share\":" + Share(row.share) + ",\"self\":" + Number(row.self) +
         ",\"total\":" + Number(row.total) + ",\"calls\":" + Number(row.calls) + ",\"errors\":" + Number(row.errors) +
         ",\"unwound\":" + Number(row.unwound) + ",\"threads\":" + Number(row.threads) + ",\"binding\":" + Number(row.binding) + ",\"min\":" + Number(row.shortest) + ",\"p50\":" + Number(row.median) +
         ",\"p95\":" + Number(row.p95) + ",\"p99\":" + Number(row.p99) + ",\"max\":" + Number(row.longest) + "}";
}

template <typename Items, typename Write>
std::string List(const Items& items, Write write) {
  std::string text = "[";
  for (const auto& item : items) text += (text.size() > 1 ? "," : "") + write(item);
  return text + "]";
}

}  // namespace

std::string ReportPage(const ReportData& data) {
  std::string page = kPageStart;
  page += "{\"title\":\"" + JsonText(data.title) + "\",\"span\":" + Number(data.span) +
          ",\"left_out\":" + Number(data.left_out) + ",\n\"rows\":" + List(data.rows, RowJson) +
          ",\n\"notes\":" + List(data.notes, [](const std::string& note) { return "\"" + JsonText(note) + "\""; }) +
          ",\n\"threads\":" + List(data.threads, [](std::uint64_t thread) { return Number(thread); }) +
          ",\n\"names\":" + List(data.names, [](const std::string& name) { return "\"" + JsonText(name) + "\""; }) +
          ",\n\"calls\":[";
  bool first = true;
  for (const ReportCall& call : data.calls) {
    page += (first ? "\n[" : ",\n[") + Number(call.thread) + "," + Number(call.name) + "," + Number(call.start) + "," +
            Number(call.duration) + "," + Number(call.depth) + "]";
    first = false;
  }
  page += "]}";
  return page + kPageEnd;
}

}  // namespace kelbridge::trace_tool
