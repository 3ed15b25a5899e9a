// dedup: every message is read once in folder order (the top's own first)
// and reduced to its key; the first message of a key (within its folder, or
// in the whole store) stays and every later one is a copy. The preview
// lists the groups; the run writes every other message and folder into a
// new PST, proven like a convert's output.
#include "engine/rewrite/dedup.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "pst/format/utf.h"
#include "engine/copy/read_ahead.h"
#include "engine/copy/tree_digest.h"
#include "engine/rewrite/shared.h"

namespace pst::engine {
namespace {

using nlohmann::json;

// Properties that say where a copy lies or when it was last touched, not
// what it holds.
constexpr std::uint16_t kPlaceProperties[] = {
    0x0E09,  // PidTagParentEntryId
    0x0E23,  // PidTagInternetArticleNumber
    0x0FF6,  // PidTagInstanceKey
    0x0FF9,  // PidTagRecordKey
    0x0FFA,  // PidTagStoreRecordKey
    0x0FFB,  // PidTagStoreEntryId
    0x0FFF,  // PidTagEntryId
    0x3008,  // PidTagLastModificationTime
    0x3FFA,  // PidTagLastModifierName
    0x3FFB,  // PidTagLastModifierEntryId
    0x65E0,  // PidTagSourceKey
    0x65E1,  // PidTagParentSourceKey
    0x65E2,  // PidTagChangeKey
    0x65E3,  // PidTagPredecessorChangeList
    0x67A4,  // PidTagChangeNumber
    0x67F2,  // PidTagLtpRowId
    0x67F3,  // PidTagLtpRowVersion
};
constexpr std::uint16_t kPtypObject = 0x000D;
constexpr std::uint32_t kNidTypeAttachmentTable = 0x11;
constexpr std::uint32_t kNidTypeRecipientTable = 0x12;
constexpr std::uint32_t kNidTypeAttachment = 0x05;

bool place_property(std::uint16_t id) {
  return std::find(std::begin(kPlaceProperties), std::end(kPlaceProperties), id) != std::end(kPlaceProperties);
}

using Hasher = DigestHasher;

std::uint32_t nid_kind(std::uint32_t nid) { return nid & 0x1F; }

void feed_raw_exact(Hasher& h, const RawSubnode& raw) {
  h.u64(0xFFFF'FFFD);
  h.blob(raw.data);
  for (const RawSubnode& sub : raw.subnodes) feed_raw_exact(h, sub);
}

void feed_exact(Hasher& h, const LogicalTree& tree) {
  h.u64(tree.node.index());
  if (const auto* props = std::get_if<logical::Properties>(&tree.node)) {
    for (const LogicalProperty& p : props->properties) {
      // An object value names the subnode that holds it (an embedded
      // message), which the subnodes below give.
      if (place_property(p.prop_id) || p.prop_type == kPtypObject) continue;
      h.u64(std::uint64_t{p.prop_id} << 16 | p.prop_type);
      h.blob(p.value);
    }
  } else {
    const auto& table = std::get<logical::Table>(tree.node);
    for (const LogicalRow& row : table.rows) {
      h.u64(0xFFFF'FFFF);  // a row begins
      for (std::size_t c = 0; c < table.columns.size() && c < row.cells.size(); ++c) {
        if (place_property(static_cast<std::uint16_t>(table.columns[c] >> 16)) || !row.cells[c]) continue;
        h.u64(table.columns[c]);
        h.blob(*row.cells[c]);
      }
    }
  }
  // Subnodes by kind in their order; their NIDs are the file's choice.
  for (const LogicalTree& sub : tree.subnodes) {
    if (nid_kind(sub.nid) == kNidTypeAttachmentTable) continue;  // made from the attachments
    h.u64(0xFFFF'FFFE);
    feed_exact(h, sub);
  }
  // Subnodes kept as bytes (an OLE object's storage) by their bytes.
  for (const RawSubnode& raw : tree.raw) feed_raw_exact(h, raw);
}

const LogicalProperty* find(const logical::Properties& props, std::uint16_t id) {
  auto it = std::lower_bound(props.properties.begin(), props.properties.end(), id,
                             [](const LogicalProperty& p, std::uint16_t want) { return p.prop_id < want; });
  return it != props.properties.end() && it->prop_id == id ? &*it : nullptr;
}

std::string text(const LogicalProperty* p) {
  if (!p) return {};
  if (p->prop_type == 0x001F) return decode_utf16le_lossy(p->value);
  if (p->prop_type == 0x001E || p->prop_type == 0x0102) return decode_utf8_lossy(p->value);
  return {};
}

std::string text(const logical::Properties& props, std::uint16_t id) { return text(find(props, id)); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// Runs of white space (line ends included) as one blank, none at the ends.
std::string squeezed(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The text an HTML body shows, roughly: tags, comments, styles and scripts
// out, a few entities in.
std::string html_text(std::string_view html) {
  std::string out;
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      const auto lowered = lower(std::string(html.substr(i, 8)));
      std::string_view close;
      if (lowered.starts_with("<!--")) close = "-->";
      else if (lowered.starts_with("<style")) close = "</style>";
      else if (lowered.starts_with("<script")) close = "</script>";
      else if (lowered.starts_with("<head")) close = "</head>";
      std::size_t end = std::string::npos;
      if (!close.empty()) {
        const std::string rest = lower(std::string(html.substr(i)));
        end = rest.find(close);
        end = end == std::string::npos ? html.size() : i + end + close.size();
      } else {
        end = html.find('>', i);
        end = end == std::string::npos ? html.size() : end + 1;
        out += ' ';
      }
      i = end;
      continue;
    }
    if (html[i] == '&') {
      static const std::pair<std::string_view, char> entities[] = {
          {"&nbsp;", ' '}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
      bool matched = false;
      for (const auto& [name, c] : entities) {
        if (html.substr(i, name.size()) == name) {
          out += c;
          i += name.size();
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out += html[i++];
  }
  return out;
}

std::string address_of(const logical::Properties& props, std::uint16_t smtp, std::uint16_t email) {
  std::string a = text(props, smtp);
  if (a.empty()) a = text(props, email);
  return lower(squeezed(a));
}

void feed_content(Hasher& h, const LogicalTree& tree) {
  const auto* props = std::get_if<logical::Properties>(&tree.node);
  if (!props) return;
  h.blob(address_of(*props, 0x5D01, 0x0C1F));  // sender's SMTP, else e-mail address
  std::vector<std::string> recipients;
  std::vector<std::string> attachments;
  for (const LogicalTree& sub : tree.subnodes) {
    if (nid_kind(sub.nid) == kNidTypeRecipientTable) {
      const auto* table = std::get_if<logical::Table>(&sub.node);
      if (!table) continue;
      for (const LogicalRow& row : table->rows) {
        logical::Properties cells;
        for (std::size_t c = 0; c < table->columns.size() && c < row.cells.size(); ++c) {
          if (row.cells[c]) {
            cells.properties.push_back({*row.cells[c], static_cast<std::uint16_t>(table->columns[c] >> 16),
                                        static_cast<std::uint16_t>(table->columns[c] & 0xFFFF)});
          }
        }
        std::string type;
        if (const LogicalProperty* t = find(cells, 0x0C15); t && t->value.size() >= 1) type = std::to_string(t->value[0]);
        recipients.push_back(type + ":" + address_of(cells, 0x39FE, 0x3003));
      }
    } else if (nid_kind(sub.nid) == kNidTypeAttachment) {
      const auto* a = std::get_if<logical::Properties>(&sub.node);
      if (!a) continue;
      std::string name = text(*a, 0x3707);
      if (name.empty()) name = text(*a, 0x3704);
      if (name.empty()) name = text(*a, 0x3001);
      Hasher inner;
      inner.blob(lower(name));
      if (const LogicalProperty* data = find(*a, 0x3701); data && data->prop_type == 0x0102) inner.blob(data->value);
      for (const LogicalTree& embedded : sub.subnodes) feed_content(inner, embedded);
      const CopyKey key = inner.done();
      attachments.emplace_back(key.begin(), key.end());
    }
  }
  std::sort(recipients.begin(), recipients.end());
  std::sort(attachments.begin(), attachments.end());
  h.u64(recipients.size());
  for (const std::string& r : recipients) h.blob(r);
  const LogicalProperty* time = find(*props, 0x0E06);
  if (!time) time = find(*props, 0x0039);
  h.blob(time ? time->value : std::vector<std::uint8_t>{});
  std::string subject = text(*props, 0x0037);
  if (subject.size() >= 2 && subject[0] == '\x01') subject.erase(0, 2);
  h.blob(squeezed(subject));
  std::string body = text(*props, 0x1000);
  if (squeezed(body).empty()) body = html_text(text(*props, 0x1013));
  h.blob(squeezed(body));
  h.u64(attachments.size());
  for (const std::string& a : attachments) h.blob(a);
}

struct Seen {
  std::size_t folder = 0, index = 0;  // the survivor, in the whole plan
  std::size_t group = SIZE_MAX;       // into the groups, once it has a copy
};

struct Group {
  std::size_t folder = 0, index = 0;
  std::vector<std::pair<std::size_t, std::size_t>> removed;
};

}  // namespace

CopyKey exact_key(const LogicalTree& message) {
  Hasher h;
  feed_exact(h, message);
  return h.done();
}

CopyKey content_key(const LogicalTree& message) {
  Hasher h;
  feed_content(h, message);
  return h.done();
}

void run_dedup(RunContext& run) {
  RunReport& report = run.report;
  const Command& command = run.command;
  const std::string& in_path = command.inputs.front();
  const bool content = *command.option("mode") == "content";
  const bool per_folder = *command.option("scope") == "folder";
  const std::string* out = command.option("out");

  const auto input_id = record_input(report, in_path);
  if (!input_id) return;
  const FileIdentity ids[] = {*input_id};
  std::optional<PendingOutput> pending = out ? prepare_into(report, *out, ids) : std::nullopt;
  if (out && !pending) return;
  run.progress.stage("reading folders", 0, 1);
  auto opened = open_into(report, in_path, run.passwords);
  if (!opened) return;
  std::vector<OpenedInput> inputs;
  inputs.push_back(std::move(*opened));
  CopyPlan plan = plan_whole_store(inputs.front(), 0, out ? *out : std::string());
  run.progress.stage("reading folders", 1, 1);
  const std::uint64_t total = plan.message_count();
  report.counts.input_items = total;

  // Keys with their first message; a folder's keys are its own.
  std::unordered_map<std::string, Seen> seen;
  std::vector<Group> groups;
  std::vector<std::vector<bool>> dropped(plan.folders.size());
  std::uint64_t done = 0;
  {
    ReadAhead ahead(plan, inputs, 3, 24, /*walk=*/false);
    run.progress.stage("comparing messages", 0, total);
    for (std::size_t f = 0; f < plan.folders.size(); ++f) {
      if (per_folder) seen.clear();
      dropped[f].resize(plan.folders[f].messages.size());
      for (std::size_t m = 0; m < plan.folders[f].messages.size(); ++m) {
        ReadAhead::Item item = ahead.next();
        if (!item.tree) {
          for (Issue& issue : unreadable_message(item.tree.error(), plan.folders[f].path, plan.folders[f].messages[m].nid)) {
            report.errors.push_back(std::move(issue));
          }
          return;
        }
        const CopyKey key = content ? content_key(*item.tree) : exact_key(*item.tree);
        auto [it, fresh] = seen.try_emplace(std::string(key.begin(), key.end()), Seen{f, m});
        if (!fresh) {
          if (it->second.group == SIZE_MAX) {
            it->second.group = groups.size();
            groups.push_back({it->second.folder, it->second.index, {}});
          }
          groups[it->second.group].removed.emplace_back(f, m);
          dropped[f][m] = true;
        }
        run.progress.stage("comparing messages", ++done, total);
      }
    }
  }

  json groups_json = json::array();
  std::uint64_t duplicates = 0;
  auto described = [&](std::size_t f, std::size_t m) {
    auto facts = message_facts(inputs.front().file, plan.folders[f].messages[m].nid);
    return json{{"subject", facts ? facts->subject : std::string()}, {"folder", plan.folders[f].path}};
  };
  for (const Group& g : groups) {
    json removed = json::array();
    for (const auto& [f, m] : g.removed) removed.push_back(described(f, m));
    duplicates += g.removed.size();
    groups_json.push_back({{"survivor", described(g.folder, g.index)}, {"removed", std::move(removed)}});
  }
  report.counts.duplicates = duplicates;
  report.details = {{"plan", {{"groups", std::move(groups_json)}}}};
  if (!out) return;

  for (std::size_t f = 0; f < plan.folders.size(); ++f) {
    PlannedMessages kept;
    std::size_t m = 0;
    for (const PlannedMessage& message : plan.folders[f].messages) {
      if (!dropped[f][m++]) kept.push_back(message);
    }
    plan.folders[f].messages = std::move(kept);
  }
  OutputSettings settings;
  settings.remove_password = command.remove_password;
  if (write_proven(plan, inputs, *pending, settings, run.progress, report)) {
    report.counts.removed = duplicates;
    report.counts.output_items = plan.message_count();
  }
}

}  // namespace pst::engine
