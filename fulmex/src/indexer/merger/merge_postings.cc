// The postings step of a merge: every indexed field's terms, from the union
// of the sources' dictionaries, with their live documents renumbered.
#include <fmt/format.h>

#include <array>
#include <limits>
#include <memory>

#include "fulmex/src/error/data_corruption.h"
#include "fulmex/src/fieldnorm/fieldnorm_code.h"
#include "fulmex/src/fieldnorm/fieldnorm_reader.h"
#include "fulmex/src/indexer/merger/index_merger.h"
#include "fulmex/src/indexer/merger/merge_log.h"
#include "fulmex/src/postings/inverted_index_serializer.h"
#include "fulmex/src/postings/skip_reader.h"
#include "fulmex/src/termdict/term_streamer.h"

namespace fulmex::indexer {

namespace {

using postings::END_OF_DOCS;
using postings::SegmentPostings;
using schema::IndexRecordOption;

constexpr uint32_t kDeleted = std::numeric_limits<uint32_t>::max();

// For every source, the new id of each old document (kDeleted for the
// deleted ones).
std::vector<std::vector<uint32_t>> old_to_new_tables(const std::vector<reader::SegmentReader>& readers,
                                                     const SegmentDocIdMapping& mapping) {
  std::vector<std::vector<uint32_t>> tables(readers.size());
  for (size_t ord = 0; ord < readers.size(); ++ord) tables[ord].assign(readers[ord].max_doc(), kDeleted);
  for (uint32_t new_doc = 0; new_doc < mapping.new_doc_id_to_old.size(); ++new_doc) {
    const DocAddress& addr = mapping.new_doc_id_to_old[new_doc];
    tables[addr.segment_ord][addr.row_id] = new_doc;
  }
  return tables;
}

// The field's token count over the live documents of `r`. Exact without
// deletes; with deletes it is rebuilt from the field norms when there are
// some (each id stands for a token count), else scaled by the live share.
Result<uint64_t> estimate_total_num_tokens(const reader::SegmentReader& r, schema::Field field,
                                           const query::InvertedIndex& inverted) {
  const uint64_t stored = inverted.total_num_tokens();
  if (!r.has_deletes()) return stored;
  VORN_ASSIGN_OR_RETURN(std::optional<fieldnorm::FieldNormReader> norms, r.fieldnorm_reader(field));
  if (norms) {
    std::array<uint64_t, 256> count{};
    reader::AliveDocIds alive = r.doc_ids_alive();
    while (std::optional<uint32_t> doc = alive.next()) ++count[norms->fieldnorm_id(*doc)];
    uint64_t total = 0;
    for (size_t id = 0; id < count.size(); ++id) total += count[id] * fieldnorm::FIELDNORM_TABLE[id];
    return total;
  }
  if (r.max_doc() == 0) return uint64_t{0};
  const double scaled =
      static_cast<double>(stored) * (static_cast<double>(r.num_docs()) / static_cast<double>(r.max_doc()));
  if (!(scaled > 0.0)) return uint64_t{0};
  if (scaled >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(scaled);
}

FulmexError corrupt(std::string comment) { return DataCorruption::comment_only(std::move(comment)); }

}  // namespace

Result<void> IndexMerger::write_postings(segment_writer::SegmentSerializer& serializer,
                                         const SegmentDocIdMapping& mapping) const {
  // The merged norms were written by the step before; the field serializer
  // needs them for the block maxima.
  auto norms_file = serializer.segment().open_read(index::SegmentFileKind::kFieldNormFile);
  if (!norms_file.ok()) return FulmexError(std::move(norms_file).error());
  VORN_ASSIGN_OR_RETURN(fieldnorm::FieldNormReaders merged_norms, fieldnorm::FieldNormReaders::open(*norms_file));

  // The same for every field, so built once.
  const std::vector<std::vector<uint32_t>> old_to_new = old_to_new_tables(readers_, mapping);

  std::vector<uint32_t> positions;
  positions.reserve(1000);
  std::vector<uint32_t> deltas(512, 0);
  std::vector<std::shared_ptr<const query::InvertedIndex>> inverted(readers_.size());
  std::vector<std::pair<uint32_t, SegmentPostings>> kept;

  for (uint32_t field_id = 0; field_id < schema_.num_fields(); ++field_id) {
    const schema::Field field(field_id);
    const schema::FieldEntry& entry = schema_.fields()[field_id];
    if (!entry.is_indexed()) continue;
    auto field_norms = merged_norms.get_field(field);
    if (!field_norms.ok()) return FulmexError(std::move(field_norms).error());
    DebugTimer timer("write-postings-for-field");
    const IndexRecordOption option = postings::record_option_of(entry.field_type());

    std::vector<termdict::TermStreamer> streams;
    streams.reserve(readers_.size());
    uint64_t total_num_tokens = 0;
    for (size_t ord = 0; ord < readers_.size(); ++ord) {
      VORN_ASSIGN_OR_RETURN(inverted[ord], readers_[ord].inverted_index(field));
      streams.push_back(inverted[ord]->terms().stream());
      VORN_ASSIGN_OR_RETURN(uint64_t tokens, estimate_total_num_tokens(readers_[ord], field, *inverted[ord]));
      total_num_tokens += tokens;
    }
    termdict::TermMerger terms(std::move(streams));

    auto opened = serializer.inverted_index_serializer().new_field(field, total_num_tokens,
                                                                   std::move(*field_norms));
    if (!opened.ok()) return FulmexError(std::move(opened).error());
    postings::FieldSerializer& out = (*opened)->serializer();

    while (terms.advance()) {
      kept.clear();
      uint64_t doc_freq = 0;
      for (const auto& [ord, term_ord] : terms.matching_segments()) {
        std::optional<termdict::TermInfo> info = terms.dictionary(ord).term_info_from_ord(term_ord);
        if (!info) return corrupt("a term ordinal of the dictionary stream has no term info");
        auto read = inverted[ord]->postings().read_postings_from_terminfo(*info, option);
        if (!read.ok()) return FulmexError(std::move(read).error());
        const auto& alive = readers_[ord].alive_set();
        const uint32_t live =
            alive ? read->doc_freq_given_deletes(alive->bitset().word_bytes().as_span()) : info->doc_freq;
        if (live == 0) continue;
        doc_freq += live;
        kept.emplace_back(static_cast<uint32_t>(ord), std::move(*read));
      }
      // Every document holding the term is deleted: the term goes too.
      if (doc_freq == 0) continue;

      // Taken from what the postings decoded, not from the schema: a field
      // can hold terms written with and without frequencies.
      const bool with_freqs = !kept.front().second.block_postings().freqs().empty();
      for (auto& [ord, p] : kept) {
        if (p.block_postings().freqs().empty() == with_freqs) {
          return corrupt("Term freqs are inconsistent across segments");
        }
      }
      if (auto r = out.new_term(terms.key(), static_cast<uint32_t>(doc_freq), with_freqs); !r.ok()) {
        return FulmexError(std::move(r).error());
      }
      const bool check_positions = with_freqs && schema::has_positions(out.option());
      // New ids must rise within a term; only damaged postings (old ids
      // out of order) could break that, and the encoder would then write
      // garbage deltas.
      uint64_t next_min_doc = 0;
      for (auto& [ord, p] : kept) {
        const std::vector<uint32_t>& table = old_to_new[ord];
        for (uint32_t doc = p.doc(); doc != END_OF_DOCS; doc = p.advance()) {
          if (doc >= table.size()) {
            return corrupt(fmt::format("postings name document {} of a segment of {} documents", doc, table.size()));
          }
          const uint32_t new_doc = table[doc];
          if (new_doc == kDeleted) continue;
          if (new_doc < next_min_doc) {
            return corrupt(fmt::format("the postings of a term are not in increasing document order at document {}",
                                       doc));
          }
          next_min_doc = uint64_t{new_doc} + 1;
          positions.clear();
          uint32_t term_freq = 0;
          if (with_freqs) {
            if (auto r = p.append_positions_with_offset(0, positions); !r.ok()) {
              return FulmexError(std::move(r).error());
            }
            term_freq = p.term_freq();
          }
          // The serializer insists on one position per occurrence; a source
          // that disagrees is damaged, and must not stop the process.
          if (check_positions && positions.size() != term_freq) {
            return corrupt(fmt::format("document {} has term frequency {} but {} positions", doc, term_freq,
                                       positions.size()));
          }
          if (deltas.size() < positions.size()) deltas.resize(positions.size());
          uint32_t previous = 0;
          for (size_t i = 0; i < positions.size(); ++i) {
            deltas[i] = positions[i] - previous;
            previous = positions[i];
          }
          out.write_doc(new_doc, term_freq, std::span<const uint32_t>(deltas.data(), positions.size()));
        }
        // A damaged block ends the walk early; the merged term must not
        // silently lose the documents after it.
        if (std::optional<common::IoError> e = p.error()) return FulmexError(std::move(*e));
      }
      if (auto r = out.close_term(); !r.ok()) return FulmexError(std::move(r).error());
    }
    if (terms.error()) return FulmexError(*terms.error());
    if (auto r = out.close(); !r.ok()) return FulmexError(std::move(r).error());
  }
  return {};
}

}  // namespace fulmex::indexer
