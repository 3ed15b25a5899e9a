// dedup: every message is read once in the store's own folder order (the
// top's own first, then depth first in the hierarchy tables' row order)
// and reduced to its key on the readers' threads; the first message of a
// key (within its folder, or in the whole store) stays and every later one
// is a copy. The preview lists the groups; the run is a copy that leaves
// the copies out as it reads them, proven like a convert's output.
#include "engine/rewrite/dedup.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include "engine/copy/read_ahead.h"
#include "engine/copy/tree_digest.h"
#include "engine/rewrite/copy_groups.h"
#include "engine/rewrite/shared.h"
#include "pst/format/ltp/table_context.h"
#include "pst/format/lzfu.h"
#include "pst/format/messaging/nids.h"
#include "pst/format/messaging/properties.h"
#include "pst/format/messaging/tags.h"
#include "pst/format/utf.h"
#include "pst/mail/message.h"
#include "pst/mail/name_map.h"
#include "pst/mail/rtf_html.h"
#include "pst/reader/file.h"
#include "support/ascii.h"

namespace pst::engine {
namespace {

using support::ascii_lower;

using nlohmann::json;

// Properties that say where a copy lies or when it was last touched, not
// what it holds.
constexpr std::uint16_t kPlaceProperties[] = {
    0x0E09,  // PidTagParentEntryId
    0x0E23,  // PidTagInternetArticleNumber
    0x0FF6,  // PidTagInstanceKey
    tag::kRecordKey,
    0x0FFA,  // PidTagStoreRecordKey
    0x0FFB,  // PidTagStoreEntryId
    0x0FFF,  // PidTagEntryId
    tag::kLastModificationTime,
    0x3FFA,  // PidTagLastModifierName
    0x3FFB,  // PidTagLastModifierEntryId
    0x65E0,  // PidTagSourceKey
    0x65E1,  // PidTagParentSourceKey
    0x65E2,  // PidTagChangeKey
    0x65E3,  // PidTagPredecessorChangeList
    0x67A4,  // PidTagChangeNumber
    kTagLtpRowId >> 16,
    kTagLtpRowVer >> 16,
};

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
  if (p->prop_type == kPtypString) return decode_utf16le_lossy(p->value);
  if (p->prop_type == kPtypString8 || p->prop_type == kPtypBinary) return decode_utf8_lossy(p->value);
  return {};
}

std::string text(const logical::Properties& props, std::uint16_t id) { return text(find(props, id)); }

// Runs of white space (line ends included) as one blank, none at the ends.
std::string squeezed(std::string_view s) {
  std::string out;
  out.reserve(s.size());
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
      const auto lowered = ascii_lower(std::string(html.substr(i, 8)));
      std::string_view close;
      if (lowered.starts_with("<!--"))
        close = "-->";
      else if (lowered.starts_with("<style"))
        close = "</style>";
      else if (lowered.starts_with("<script"))
        close = "</script>";
      else if (lowered.starts_with("<head"))
        close = "</head>";
      std::size_t end = std::string::npos;
      if (!close.empty()) {
        const std::string rest = ascii_lower(std::string(html.substr(i)));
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
      static const std::pair<std::string_view, char> entities[] = {{"&nbsp;", ' '}, {"&amp;", '&'},  {"&lt;", '<'},
                                                                   {"&gt;", '>'},   {"&quot;", '"'}, {"&#39;", '\''}};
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
  return ascii_lower(squeezed(a));
}

// A value as the key compares it: text decoded, so that Unicode and 8-bit
// strings agree; anything else as its bytes.
void feed_value(Hasher& h, const LogicalProperty* p) {
  if (!p) {
    h.u64(0);
    return;
  }
  h.u64(1);
  if (p->prop_type == kPtypString || p->prop_type == kPtypString8) {
    h.blob(squeezed(text(p)));
  } else {
    h.blob(p->value);
  }
}

// A time to the second: an EML's Date field keeps no more.
std::uint64_t seconds_of(const LogicalProperty* p) {
  if (!p || p->prop_type != kPtypTime || p->value.size() < 8) return 0;
  std::uint64_t t = 0;
  for (int i = 7; i >= 0; --i) t = t << 8 | p->value[i];
  return t / 10'000'000;
}

// The name an attachment shows, in lower case.
std::string attachment_name(const logical::Properties& a) {
  std::string name = text(a, tag::kAttachLongFilename);
  if (name.empty()) name = text(a, tag::kAttachFilename);
  if (name.empty()) name = text(a, tag::kDisplayName);
  return ascii_lower(squeezed(name));
}

void feed_content(Hasher& h, const LogicalTree& tree, const ContentNames& names);

// For a message without a plain or HTML body: its RTF body's text into
// `shown` (the HTML's text where the RTF wraps HTML), and the RTF as the
// attachment message.rtf into `attachments`, as the export writes it. False
// when it has no RTF body that unpacks.
bool rtf_only_body(const logical::Properties& props, std::vector<std::string>& attachments, std::string& shown) {
  const LogicalProperty* compressed = find(props, tag::kRtfCompressed);
  if (!compressed || compressed->prop_type != 0x0102) return false;
  const auto rtf = lzfu_decompress(compressed->value);
  if (!rtf) return false;
  if (const auto inside = mail::rtf_body_text(*rtf)) shown = inside->html ? html_text(inside->text) : inside->text;
  Hasher file;
  file.blob(std::string_view("message.rtf"));
  file.blob(*rtf);
  const CopyKey key = file.done();
  attachments.emplace_back(key.begin(), key.end());
  return true;
}

void feed_class_fields(Hasher& h, const logical::Properties& props, std::string_view klass, const ContentNames& names) {
  auto named = [&](const std::vector<std::uint16_t>& ids) {
    // A map may give one name several IDs; a message holds one of them.
    const LogicalProperty* found = nullptr;
    for (std::uint16_t id : ids) {
      if ((found = find(props, id))) break;
    }
    feed_value(h, found);
  };
  auto tags = [&](std::initializer_list<std::uint16_t> ids) {
    for (std::uint16_t id : ids) feed_value(h, find(props, id));
  };
  const ContentNames::Kind kind = ContentNames::kind_of(klass);
  h.u64(static_cast<std::uint64_t>(kind));
  const auto& fields = names.fields[static_cast<std::size_t>(kind)];
  for (const auto& ids : fields) named(ids);
  switch (kind) {
    case ContentNames::Kind::appointment:
      tags({0x0060, 0x0061});  // PidTagStartDate, PidTagEndDate
      break;
    case ContentNames::Kind::contact:
      // Postal addresses (business, home, other) and every telephone number.
      tags({0x3A26, 0x3A27, 0x3A28, 0x3A29, 0x3A2A, 0x3A59, 0x3A5A, 0x3A5B, 0x3A5C, 0x3A5D, 0x3A5F, 0x3A60,
            0x3A61, 0x3A62, 0x3A63, 0x3A02, 0x3A08, 0x3A09, 0x3A1A, 0x3A1B, 0x3A1C, 0x3A1D, 0x3A1E, 0x3A1F,
            0x3A21, 0x3A23, 0x3A24, 0x3A25, 0x3A2C, 0x3A2D, 0x3A2E, 0x3A2F, 0x3A4B, 0x3A57});
      break;
    default: break;
  }
}

void feed_content(Hasher& h, const LogicalTree& tree, const ContentNames& names) {
  const auto* props = std::get_if<logical::Properties>(&tree.node);
  if (!props) return;
  const std::string klass = ascii_lower(squeezed(text(*props, tag::kMessageClass)));
  h.blob(klass);
  feed_class_fields(h, *props, klass, names);
  h.blob(address_of(*props, tag::kSenderSmtpAddress, tag::kSenderEmailAddress));  // sender's SMTP, else e-mail address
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
            cells.properties.push_back({{row.cells[c]->begin(), row.cells[c]->end()},
                                        static_cast<std::uint16_t>(table->columns[c] >> 16),
                                        static_cast<std::uint16_t>(table->columns[c] & 0xFFFF)});
          }
        }
        std::string type;
        if (const LogicalProperty* t = find(cells, tag::kRecipientType); t && t->value.size() >= 1)
          type = std::to_string(t->value[0]);
        recipients.push_back(type + ":" + address_of(cells, tag::kSmtpAddress, tag::kEmailAddress));
      }
    } else if (nid_kind(sub.nid) == kNidTypeAttachment) {
      const auto* a = std::get_if<logical::Properties>(&sub.node);
      if (!a) continue;
      Hasher inner;
      // An attached message is known by its own key, its subject in it: its
      // name is what a program showed for it ("message 1 (2.23 KB)" in one
      // store, and an EML's reader names it by the subject alone).
      const LogicalProperty* method = find(*a, tag::kAttachMethod);  // 5: an attached message
      if (!method || method->value.empty() || method->value[0] != 5) inner.blob(attachment_name(*a));
      if (const LogicalProperty* data = find(*a, tag::kAttachDataBinary); data && data->prop_type == kPtypBinary)
        inner.blob(data->value);
      for (const LogicalTree& embedded : sub.subnodes) feed_content(inner, embedded, names);
      const CopyKey key = inner.done();
      attachments.emplace_back(key.begin(), key.end());
    }
  }
  std::string body = squeezed(text(*props, tag::kBody));
  if (body.empty()) body = squeezed(html_text(text(*props, tag::kHtml)));
  // A message whose only text is RTF (PidTagRtfCompressed) is exported with
  // that RTF as the attachment message.rtf and the text it holds as its
  // body: the key sees it so, and the copy an EML brings back is its copy.
  if (std::string rtf_text; body.empty() && !find(*props, tag::kHtml) && rtf_only_body(*props, attachments, rtf_text)) {
    body = squeezed(rtf_text);
  }
  std::sort(recipients.begin(), recipients.end());
  std::sort(attachments.begin(), attachments.end());
  h.u64(recipients.size());
  for (const std::string& r : recipients) h.blob(r);
  // Submit, else delivery time: an EML's Date field is the submit time, and
  // what imports it sets the delivery time from the Received fields.
  std::uint64_t time = seconds_of(find(*props, tag::kClientSubmitTime));
  if (!time) time = seconds_of(find(*props, tag::kMessageDeliveryTime));
  h.u64(time);
  const std::string subject = strip_subject_prefix(text(*props, tag::kSubject));
  h.blob(squeezed(subject));
  h.blob(body);
  h.u64(attachments.size());
  for (const std::string& a : attachments) h.blob(a);
}

// The copies found so far: the first message of each key met, while the
// copy is written, and the groups found. Messages are numbered in plan
// order. Under `folder` scope the keys are forgotten when the next folder
// begins.
class Copies {
  using Member = CopyGroups::Member;
  using Copy = CopyGroups::Copy;

 public:
  Copies(const CopyPlan& plan, bool per_folder)
      : plan_(plan), per_folder_(per_folder), keys_(most_keys(plan, per_folder)) {
    std::uint64_t sum = 0;
    for (std::size_t f = 0; f < plan.folders.size(); ++f) {
      starts_.push_back(sum);
      sum += plan.folders[f].messages.size();
    }
  }

  // Message `m` of folder `f`, called in plan order: whether it stays.
  bool keep(std::size_t f, std::size_t m, const CopyKey& key) {
    if (per_folder_ && f != folder_) {
      keys_.clear();
      folder_ = f;
    }
    const auto number = static_cast<std::uint32_t>(starts_[f] + m);
    const FirstKeys::Found found = keys_.find_or_add(key, number);
    if (found.fresh) return true;
    if (found.value < kGroup) {
      // Its first copy: the first message becomes a group's survivor.
      const std::size_t g = folder_of(found.value);
      found.value = kGroup | groups_.add_group({found.value, plan_.folders[g].messages[found.value - starts_[g]].nid});
    }
    groups_.add_copy(found.value & ~kGroup, {number, plan_.folders[f].messages[m].nid});
    return false;
  }

  [[nodiscard]] std::uint64_t duplicates() const noexcept { return groups_.copies(); }

  // The keys are done with: what is left is the groups.
  void forget_keys() { keys_.release(); }

  // For a person: how many copies in how many groups, then the first groups,
  // each kept message and the folders its copies were in.
  void summarize(const PstFile& file, bool removed, std::vector<std::string>& summary) const {
    constexpr std::size_t kListed = 10;
    summary.push_back(counted(duplicates(), "duplicate", "duplicates") + (removed ? " removed" : " found") + " in " +
                      counted(groups_.groups(), "group", "groups"));
    const std::vector<Member> listed = groups_.first_kept(kListed);
    // Of each listed group, the folders its copies were in, each once with
    // how many, in the order they were met.
    std::vector<std::vector<std::pair<std::size_t, std::uint64_t>>> folders(listed.size());
    CopyGroups::CopyReader reader(groups_);
    for (Copy r; reader.next(r);) {
      if (r.group >= folders.size()) continue;
      const std::size_t f = folder_of(r.member.number);
      auto& list = folders[r.group];
      auto at = std::find_if(list.begin(), list.end(), [f](const auto& e) { return e.first == f; });
      if (at == list.end()) {
        list.emplace_back(f, 1);
      } else {
        ++at->second;
      }
    }
    for (std::size_t g = 0; g < folders.size(); ++g) {
      const Member& kept = listed[g];
      auto facts = message_facts(file, kept.nid);
      const std::string subject = facts && !facts->subject.empty() ? facts->subject : "(no subject)";
      std::uint64_t copies = 0;
      std::string where;
      for (const auto& [f, n] : folders[g]) {
        copies += n;
        where += (where.empty() ? "" : ", ") + std::to_string(n) + " in " + folder_label(plan_.folders[f].path);
      }
      // "3 copies in Inbox", or "3 copies: 2 in Inbox, 1 in Sent Items".
      where = folders[g].size() == 1
                  ? counted(copies, "copy", "copies") + " in " + folder_label(plan_.folders[folders[g][0].first].path)
                  : counted(copies, "copy", "copies") + ": " + where;
      summary.push_back("kept " + folder_label(plan_.folders[folder_of(kept.number)].path) + ": " + subject + "; " +
                        where);
    }
    if (groups_.groups() > kListed) {
      summary.push_back("and " + counted(groups_.groups() - kListed, "more group", "more groups") +
                        "; the report lists each of them");
    }
  }

  // The groups in the report's form, each survivor with its copies by
  // subject and folder, made as the report is written: the subjects are
  // read then, from the input opened again, so that they are never held.
  [[nodiscard]] StreamedDetail groups(InputSource input) && {
    std::vector<std::string> paths;
    for (const PlannedFolder& f : plan_.folders) paths.push_back(f.path);
    auto state = std::make_shared<Copies>(std::move(*this));
    return {"groups",
            [state, paths = std::move(paths), input = std::move(input)](const std::function<void(const json&)>& item) {
              std::optional<PstFile> file;
              if (auto source = FileSource::open(input.path)) {
                if (auto opened = PstFile::open(std::make_unique<FileSource>(std::move(*source)), input.options)) {
                  file.emplace(std::move(*opened));
                }
              }
              auto one = [&](const Member& m) {
                std::string subject;
                if (file) {
                  if (auto facts = message_facts(*file, m.nid)) subject = std::move(facts->subject);
                }
                return json{{"subject", std::move(subject)}, {"folder", paths[state->folder_of(m.number)]}};
              };
              // The copies of each group together, in plan order, a window
              // of groups at a time.
              const std::uint64_t window = std::max<std::uint64_t>(kGroupWindow, state->groups_.groups() / 16 + 1);
              state->groups_.each_group(window, [&](const Member& kept, std::span<const Copy> removed) {
                json copies = json::array();
                for (const Copy& copy : removed) copies.push_back(one(copy.member));
                item(json{{"survivor", one(kept)}, {"removed", std::move(copies)}});
              });
            },
            {"plan"}};
  }

  // The plan without the copies.
  void drop_from(CopyPlan& plan) const {
    CopyGroups::CopyReader reader(groups_);
    Copy next{};
    bool more = reader.next(next);
    for (std::size_t f = 0; f < plan.folders.size(); ++f) {
      PlannedMessages kept;
      std::uint64_t number = starts_[f];
      for (const PlannedMessage& message : plan.folders[f].messages) {
        if (more && next.member.number == number++) {
          more = reader.next(next);
        } else {
          kept.push_back(message);
        }
      }
      plan.folders[f].messages = std::move(kept);
    }
  }

 private:
  static constexpr std::uint32_t kGroup = 0x8000'0000;  // a key's value names a group, not its first message
  static constexpr std::uint64_t kGroupWindow = 1 << 16;

  // The most keys held at once: the store's messages, or its largest
  // folder's.
  static std::uint64_t most_keys(const CopyPlan& plan, bool per_folder) {
    std::uint64_t sum = 0;
    std::uint64_t largest = 0;
    for (const PlannedFolder& folder : plan.folders) {
      sum += folder.messages.size();
      largest = std::max<std::uint64_t>(largest, folder.messages.size());
    }
    if (sum >= kGroup) throw std::length_error("too many messages to compare");
    return per_folder ? largest : sum;
  }

  [[nodiscard]] std::size_t folder_of(std::uint32_t number) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), number) - starts_.begin()) - 1;
  }

  const CopyPlan& plan_;  // its message lists, until the keys are done with
  bool per_folder_;
  FirstKeys keys_;  // each one's first message, or kGroup and its group
  std::size_t folder_ = SIZE_MAX;
  std::vector<std::uint64_t> starts_;  // the number of each folder's first message
  CopyGroups groups_;
};

// The property sets of the named properties a kind's key holds, as a map
// stores their GUIDs.
constexpr std::array<std::uint8_t, 16> psetid(std::uint8_t which) {
  return {which, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
}
constexpr auto kPsetidAppointment = psetid(0x02);
constexpr auto kPsetidTask = psetid(0x03);
constexpr auto kPsetidAddress = psetid(0x04);

struct KeyField {
  ContentNames::Kind kind;
  std::array<std::uint8_t, 16> guid;
  std::uint32_t lid;
};
constexpr KeyField kKeyFields[] = {
    {ContentNames::Kind::task, kPsetidTask, 0x8104},                  // PidLidTaskStartDate
    {ContentNames::Kind::task, kPsetidTask, 0x8105},                  // PidLidTaskDueDate
    {ContentNames::Kind::task, kPsetidTask, 0x8101},                  // PidLidTaskStatus
    {ContentNames::Kind::task, kPsetidTask, 0x8102},                  // PidLidPercentComplete
    {ContentNames::Kind::task, kPsetidTask, 0x811C},                  // PidLidTaskComplete
    {ContentNames::Kind::task, kPsetidTask, 0x810F},                  // PidLidTaskDateCompleted
    {ContentNames::Kind::appointment, kPsetidAppointment, 0x820D},    // PidLidAppointmentStartWhole
    {ContentNames::Kind::appointment, kPsetidAppointment, 0x820E},    // PidLidAppointmentEndWhole
    {ContentNames::Kind::appointment, kPsetidAppointment, 0x8216},    // PidLidAppointmentRecur
    {ContentNames::Kind::appointment, kPsetidAppointment, 0x8223},    // PidLidRecurring
    {ContentNames::Kind::appointment, kPsetidAppointment, 0x8208},    // PidLidLocation
    {ContentNames::Kind::contact, kPsetidAddress, 0x8083},            // PidLidEmail1EmailAddress
    {ContentNames::Kind::contact, kPsetidAddress, 0x8093},            // PidLidEmail2EmailAddress
    {ContentNames::Kind::contact, kPsetidAddress, 0x80A3},            // PidLidEmail3EmailAddress
    {ContentNames::Kind::contact, kPsetidAddress, 0x801A},            // PidLidHomeAddress
    {ContentNames::Kind::contact, kPsetidAddress, 0x801B},            // PidLidWorkAddress
    {ContentNames::Kind::contact, kPsetidAddress, 0x801C},            // PidLidOtherAddress
    {ContentNames::Kind::distribution_list, kPsetidAddress, 0x8053},  // PidLidDistributionListName
    {ContentNames::Kind::distribution_list, kPsetidAddress, 0x8054},  // PidLidDistributionListOneOffMembers
    {ContentNames::Kind::distribution_list, kPsetidAddress, 0x8055},  // PidLidDistributionListMembers
    {ContentNames::Kind::distribution_list, kPsetidAddress, 0x8064},  // PidLidDistributionListStream
};

}  // namespace

ContentNames::Kind ContentNames::kind_of(std::string_view lowered) noexcept {
  auto is = [&](std::string_view klass) {
    return lowered.starts_with(klass) && (lowered.size() == klass.size() || lowered[klass.size()] == '.');
  };
  if (is("ipm.task") || is("ipm.taskrequest")) return Kind::task;
  if (is("ipm.appointment") || is("ipm.schedule.meeting")) return Kind::appointment;
  if (is("ipm.contact")) return Kind::contact;
  if (is("ipm.distlist")) return Kind::distribution_list;
  return Kind::other;
}

ContentNames ContentNames::of_map(const logical::Properties* map) {
  ContentNames names;
  mail::NameMap parsed;
  if (map) {
    auto stream = [&](std::uint16_t id) { return mail::binary_of(*map, id).value_or(std::vector<std::uint8_t>{}); };
    parsed = mail::parse_name_map(stream(0x0002), stream(0x0003), stream(0x0004));
  }
  for (const KeyField& field : kKeyFields) {
    std::vector<std::uint16_t> ids;
    for (const auto& [id, name] : parsed) {
      if (name.guid == field.guid && name.lid == field.lid) ids.push_back(id);
    }
    names.fields[static_cast<std::size_t>(field.kind)].push_back(std::move(ids));
  }
  return names;
}

CopyKey exact_key(const LogicalTree& message) {
  Hasher h;
  feed_exact(h, message);
  return h.done();
}

CopyKey content_key(const LogicalTree& message, const ContentNames& names) {
  Hasher h;
  feed_content(h, message, names);
  return h.done();
}

void run_dedup(RunContext& run) {
  RunReport& report = run.report;
  const Command& command = run.command;
  const std::string& in_path = command.inputs.front();
  const bool content = *command.option("mode") == "content";
  const bool per_folder = *command.option("scope") == "folder";
  const std::string* out = command.option("out");

  auto start = start_run(run, out);
  if (!start) return;
  run.progress.stage("reading folders", 0, 1);
  auto opened = open_into(report, in_path, run.passwords);
  if (!opened) return;
  std::vector<OpenedInput> inputs;
  inputs.push_back(std::move(*opened));
  CopyPlan plan = plan_whole_store(inputs.front(), 0, out ? *out : std::string());
  // The first copy stays: first as the store orders its folders.
  order_as_stored(plan, inputs.front().file);
  std::optional<logical::Properties> map;
  if (auto read = node_properties(inputs.front().file, kNidNameToIdMap); read && *read) map = std::move(**read);
  run.progress.stage("reading folders", 1, 1);
  const std::uint64_t total = plan.message_count();
  report.counts.input_items = total;

  // Keys are made on the readers' threads, and the first message of each
  // key stays. With an output the copy itself reads each message once and
  // leaves the copies out as it goes.
  const ContentNames names = ContentNames::of_map(map ? &*map : nullptr);
  std::function<CopyKey(const LogicalTree&)> key_of = [&names, content](const LogicalTree& tree) {
    return content ? content_key(tree, names) : exact_key(tree);
  };
  Copies copies(plan, per_folder);
  auto list_groups = [&] {
    report.counts.duplicates = copies.duplicates();
    copies.summarize(inputs.front().file, out != nullptr, report.summary);
    copies.forget_keys();
    report.details = {{"plan", json::object()}, {"left_out", plan.left_out.to_json()}};
    summarize_left_out(report, plan.left_out);
    report.streamed = std::move(copies).groups({inputs.front().path, inputs.front().options});
  };
  if (!out) {
    const unsigned readers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u) - 1;
    ReadAhead ahead(plan, inputs, readers, 32 * readers, {.digest = false, .key = key_of, .prepare = std::nullopt});
    run.progress.stage("comparing messages", 0, total);
    std::uint64_t done = 0;
    for (std::size_t f = 0; f < plan.folders.size(); ++f) {
      for (std::size_t m = 0; m < plan.folders[f].messages.size(); ++m) {
        ReadAhead::Item item = ahead.next();
        if (!item.tree) {
          for (Issue& issue :
               unreadable_message(item.tree.error(), plan.folders[f].path, plan.folders[f].messages[m].nid)) {
            report.errors.push_back(std::move(issue));
          }
          return;
        }
        ahead.give_back(std::move(*item.tree));
        (void)copies.keep(f, m, item.key);
        run.progress.stage("comparing messages", ++done, total);
      }
    }
    list_groups();
    return;
  }

  const MessageFilter filter{
      key_of, [&copies](std::size_t f, std::size_t m, const CopyKey& key) { return copies.keep(f, m, key); }};
  std::uint64_t duplicates = 0;
  const bool proven = write_proven(plan, inputs, *start->output, run,
                                   {.filter = &filter,
                                    .written =
                                        [&](CopyPlan& written) {
                                          copies.drop_from(written);
                                          duplicates = copies.duplicates();
                                          list_groups();
                                        },
                                    .close_inputs = true,
                                    .commit = true});
  if (proven) report.counts.removed = duplicates;
}

}  // namespace pst::engine
