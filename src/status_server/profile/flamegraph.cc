/*
 * Turns a CPU report into an SVG picture in two stages. fold_report flattens the report's groups
 * into root-first lists of names; render_flamegraph merges such lists into a tree, where stacks
 * with a common beginning share nodes and add their counts. A Drawer then walks that tree from the
 * bottom row upwards and appends its elements to one string. Its total, scale and image height
 * must be set before the first draw, since each frame's place and percentage come from them.
 */
#include "status_server/profile/flamegraph.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>

#include <fmt/format.h>

namespace vorn::status_server::profile {
namespace {

constexpr double kImageWidth = 1200;
constexpr double kSidePad = 10;
constexpr double kFrameHeight = 16;
constexpr double kTopPad = 40;
constexpr double kBottomPad = 10;
constexpr double kMinWidth = 0.1;  // narrower frames are left out: invisible, and they bloat the file
constexpr double kFontSize = 12;
constexpr double kCharWidth = 0.59 * kFontSize;

struct Node {
  std::string name;
  // Samples of all stacks that pass through this node, so it is at least as wide as its children
  // together.
  int64_t total = 0;
  std::map<std::string, std::unique_ptr<Node>> children;  // sorted: the classic left-to-right order
};

bool needs_escape(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == '"' || c == '\'') return true;
  }
  return false;
}

void escape_into(std::string& out, std::string_view s) {
  if (!needs_escape(s)) {
    out.append(s);
    return;
  }
  for (unsigned char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Control characters other than tab are not allowed in XML 1.0.
        if (c < 0x20 && c != '\t') out += '?';
        else out += static_cast<char>(c);
    }
  }
}

// A warm colour that depends only on the name, so the same function keeps
// its colour between profiles.
struct Colour {
  int r, g, b;
};
Colour colour_of(std::string_view name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name) h = (h ^ c) * 16777619u;
  return Colour{205 + static_cast<int>(h % 50), static_cast<int>((h >> 8) % 230), static_cast<int>((h >> 16) % 55)};
}

// A coordinate with one decimal, formatted from integers: float formatting
// with a precision is the slowest part of writing a large graph.
struct Tenths {
  int64_t v;
};
Tenths tenths(double x) { return Tenths{static_cast<int64_t>(x * 10 + 0.5)}; }
void put(std::string& out, Tenths t) { fmt::format_to(std::back_inserter(out), "{}.{}", t.v / 10, t.v % 10); }

struct Drawer {
  std::string out;
  int64_t grand_total = 0;
  double scale = 0;  // pixels per sample
  double image_height = 0;

  void draw(const Node& n, double x, int depth) {
    double w = static_cast<double>(n.total) * scale;
    // This skips the whole subtree, whose frames are no wider than n. The parent still moves on by
    // the full width, so later siblings keep their place.
    if (w < kMinWidth) return;
    // SVG y grows downwards. With three rows the image is 98 px high, so depth 0 lies at 98 - 10 -
    // 16 = 72 and depth 2 at 40, right below the top padding.
    double y = image_height - kBottomPad - (depth + 1) * kFrameHeight;
    // Hundredths of a percent, rounded, in integers (see Tenths).
    int64_t pct = (n.total * 20000 / grand_total + 1) / 2;
    out += "<g><title>";
    escape_into(out, n.name);
    auto sink = std::back_inserter(out);
    // For 3 of 4 samples pct is (60000 / 4 + 1) / 2 = 7500, printed as 75.00.
    fmt::format_to(sink, " ({} samples, {}.{:02d}%)</title>", n.total, pct / 100, pct % 100);
    Colour c = colour_of(n.name);
    out += R"svg(<rect x=")svg";
    put(out, tenths(x));
    out += R"svg(" y=")svg";
    put(out, tenths(y));
    out += R"svg(" width=")svg";
    put(out, tenths(w));
    fmt::format_to(sink, R"svg(" height="{:.0f}" fill="rgb({},{},{})" rx="2" ry="2"/>)svg", kFrameHeight - 1, c.r,
                   c.g, c.b);
    // Three pixels stay free on either side. Below 6 px the quotient lies between -1 and 0 and
    // truncates to 0, so the conversion to an unsigned type stays defined.
    size_t fit = static_cast<size_t>((w - 6) / kCharWidth);
    if (fit >= 3) {
      out += R"svg(<text x=")svg";
      put(out, tenths(x + 3));
      out += R"svg(" y=")svg";
      put(out, tenths(y + kFrameHeight - 4.5));
      out += R"svg(">)svg";
      if (n.name.size() <= fit) {
        escape_into(out, n.name);
      } else {
        // Cut on a character start so the text stays valid UTF-8.
        size_t cut = fit - 2;
        while (cut > 0 && (static_cast<unsigned char>(n.name[cut]) & 0xC0) == 0x80) --cut;
        // Cutting the raw name before escaping it keeps each escaped character whole.
        escape_into(out, std::string_view(n.name).substr(0, cut));
        out += "..";
      }
      out += "</text>";
    }
    out += "</g>\n";
    double cx = x;
    for (const auto& [name, child] : n.children) {
      draw(*child, cx, depth + 1);
      cx += static_cast<double>(child->total) * scale;
    }
  }
};

int depth_of(const Node& n) {
  int d = 0;
  for (const auto& [name, child] : n.children) d = std::max(d, depth_of(*child));
  return d + 1;
}

}  // namespace

std::vector<FoldedStack> fold_report(const CpuReport& report) {
  std::vector<FoldedStack> out;
  out.reserve(report.groups.size());
  for (const ReportGroup& g : report.groups) {
    FoldedStack s;
    s.count = g.count;
    s.frames.push_back(g.thread_name);
    // Stacks and inlined frames are stored innermost first, so both loops run backwards to put
    // callers before callees.
    for (auto it = g.stack.rbegin(); it != g.stack.rend(); ++it) {
      const ReportLocation& l = report.locations[*it];
      if (l.frames.empty()) {
        s.frames.push_back(fmt::format("{:#x}", l.address));
        continue;
      }
      for (auto f = l.frames.rbegin(); f != l.frames.rend(); ++f) s.frames.push_back(f->function);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string render_flamegraph(const std::vector<FoldedStack>& stacks) {
  Node root;
  for (const FoldedStack& s : stacks) {
    // Skipped before any node is made, so a thread without samples leaves no trace in the tree.
    if (s.count <= 0) continue;
    root.total += s.count;
    Node* n = &root;
    for (const std::string& f : s.frames) {
      // operator[] inserts a null pointer for a new name, which the next lines fill.
      auto& child = n->children[f];
      if (!child) {
        child = std::make_unique<Node>();
        child->name = f;
      }
      child->total += s.count;
      n = child.get();
    }
  }
  if (root.total == 0) return "";

  Drawer d;
  d.out.reserve(4096);
  d.grand_total = root.total;
  d.scale = (kImageWidth - 2 * kSidePad) / static_cast<double>(root.total);
  // The root stands for no frame and is not drawn, so its level is taken off.
  int depth = depth_of(root) - 1;
  d.image_height = kTopPad + depth * kFrameHeight + kBottomPad;
  d.out += R"svg(<?xml version="1.0" standalone="no"?>)svg"
           "\n";
  d.out += fmt::format(
      R"svg(<svg version="1.1" width="{:.0f}" height="{:.0f}" viewBox="0 0 {:.0f} {:.0f}" )svg"
      R"svg(xmlns="http://www.w3.org/2000/svg">)svg"
      "\n",
      kImageWidth, d.image_height, kImageWidth, d.image_height);
  d.out += fmt::format(
      "<style>text {{ font-family: monospace; font-size: {:.0f}px; fill: rgb(0,0,0); }}</style>\n", kFontSize);
  d.out += fmt::format(R"svg(<rect x="0" y="0" width="{:.0f}" height="{:.0f}" fill="rgb(250,250,240)"/>)svg"
                       "\n",
                       kImageWidth, d.image_height);
  d.out += fmt::format(R"svg(<text x="{:.0f}" y="24" text-anchor="middle">CPU flame graph ({} samples)</text>)svg"
                       "\n",
                       kImageWidth / 2, root.total);
  double x = kSidePad;
  for (const auto& [name, child] : root.children) {
    d.draw(*child, x, 0);
    x += static_cast<double>(child->total) * d.scale;
  }
  d.out += "</svg>\n";
  return d.out;
}

}  // namespace vorn::status_server::profile
