// Mutation hooks: edit a written image in place for negative tests.
#include <algorithm>
#include <cstring>

#include "tools/modelwriter/model_writer.h"

namespace {

// Stores the low `bytes` bytes of value, lowest first: 0x0102 in two bytes becomes 02 01. A range
// that runs past the end of the image is ignored without a report, so the edit simply does not
// happen.
void put(std::vector<uint8_t>& image, uint64_t at, uint64_t value, int bytes) {
  if (at + static_cast<uint64_t>(bytes) > image.size()) return;
  for (int i = 0; i < bytes; ++i) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The counterpart of put. A range past the end reads as 0, which a caller cannot tell from a
// stored zero.
uint64_t get(const std::vector<uint8_t>& image, uint64_t at, int bytes) {
  if (at + static_cast<uint64_t>(bytes) > image.size()) return 0;
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(image[at + i]) << (8 * i);
  return v;
}

uint64_t entry_at(uint64_t index) { return kModelTableOffset + kTensorEntryBytes * index; }

uint32_t table_count(const std::vector<uint8_t>& image) {
  return static_cast<uint32_t>(get(image, hdr_tensor_count, 4));
}

// Moves every stored data offset by `delta` (the table grew or shrank).
void shift_offsets(std::vector<uint8_t>& image, int64_t delta) {
  // The count comes from the header, so callers update hdr_tensor_count first; otherwise the last
  // entry would be missed or bytes after the table changed.
  const uint32_t n = table_count(image);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = entry_at(i) + ent_offset;
    // A negative delta works through unsigned wraparound: 1000 plus -64 cast to 64 bits gives 936.
    put(image, at, get(image, at, 8) + static_cast<uint64_t>(delta), 8);
  }
}

}  // namespace

void set_header_u32(std::vector<uint8_t>& image, uint32_t offset, uint32_t value) { put(image, offset, value, 4); }

void set_header_u64(std::vector<uint8_t>& image, uint32_t offset, uint64_t value) { put(image, offset, value, 8); }

void set_header_f32(std::vector<uint8_t>& image, uint32_t offset, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  put(image, offset, bits, 4);
}

uint32_t get_header_u32(const std::vector<uint8_t>& image, uint32_t offset) {
  return static_cast<uint32_t>(get(image, offset, 4));
}

// Fields that lie beyond the image come back as zero. The index is not compared with the tensor
// count.
TensorEntryRecord read_entry(const std::vector<uint8_t>& image, uint64_t index) {
  TensorEntryRecord e;
  const uint64_t at = entry_at(index);
  e.type = static_cast<uint8_t>(get(image, at + ent_type, 1));
  e.ndim = static_cast<uint8_t>(get(image, at + ent_ndim, 1));
  for (int k = 0; k < 4; ++k) e.dims[k] = static_cast<uint32_t>(get(image, at + ent_dims + 4 * k, 4));
  e.offset = get(image, at + ent_offset, 8);
  e.size = get(image, at + ent_size, 8);
  e.group = static_cast<uint32_t>(get(image, at + ent_group, 4));
  e.bits = static_cast<uint32_t>(get(image, at + ent_bits, 4));
  return e;
}

void write_entry(std::vector<uint8_t>& image, uint64_t index, const TensorEntryRecord& e) {
  const uint64_t at = entry_at(index);
  put(image, at + ent_type, e.type, 1);
  put(image, at + ent_ndim, e.ndim, 1);
  // Clears bytes 2 and 3 of the entry, so nothing from its earlier content remains there.
  put(image, at + 2, 0, 2);
  for (int k = 0; k < 4; ++k) put(image, at + ent_dims + 4 * k, e.dims[k], 4);
  put(image, at + ent_offset, e.offset, 8);
  put(image, at + ent_size, e.size, 8);
  put(image, at + ent_group, e.group, 4);
  put(image, at + ent_bits, e.bits, 4);
}

void set_entry_field(std::vector<uint8_t>& image, uint64_t index, uint32_t field, uint64_t value) {
  const uint64_t at = entry_at(index) + field;
  // The width follows from the field: one byte for type and ndim, eight for offset and size, four
  // for everything else, such as a single dimension at ent_dims + 4 * k.
  int bytes = 4;
  if (field == ent_type || field == ent_ndim) bytes = 1;
  if (field == ent_offset || field == ent_size) bytes = 8;
  put(image, at, value, bytes);
}

void truncate_image(std::vector<uint8_t>& image, uint64_t length) {
  // Only ever shortens. The header and table keep their values, so entries may then point past the
  // end.
  if (length < image.size()) image.resize(length);
}

// The offset in `entry` is given as it stands before the insertion: the new entry is written and
// counted first, and shift_offsets then moves it along with the others. Offsets move by exactly
// one entry size, with no realignment.
void insert_entry(std::vector<uint8_t>& image, uint64_t index, const TensorEntryRecord& entry) {
  const uint32_t n = table_count(image);
  // An index past the end of the table appends the entry.
  if (index > n) index = n;
  std::vector<uint8_t> blank(kTensorEntryBytes, 0);
  image.insert(image.begin() + static_cast<std::ptrdiff_t>(entry_at(index)), blank.begin(), blank.end());
  put(image, hdr_tensor_count, n + 1, 4);
  TensorEntryRecord e = entry;
  write_entry(image, index, e);
  shift_offsets(image, static_cast<int64_t>(kTensorEntryBytes));
}

void remove_entry(std::vector<uint8_t>& image, uint64_t index) {
  const uint32_t n = table_count(image);
  if (index >= n) return;
  // Only the table entry goes; the tensor's data bytes stay in the image and no longer have an
  // entry of their own.
  image.erase(image.begin() + static_cast<std::ptrdiff_t>(entry_at(index)),
              image.begin() + static_cast<std::ptrdiff_t>(entry_at(index + 1)));
  put(image, hdr_tensor_count, n - 1, 4);
  shift_offsets(image, -static_cast<int64_t>(kTensorEntryBytes));
}

// `to` is the position the entry has afterwards: moving 0 to 2 in A B C D gives B C A D. The data
// stays where it is, so offsets need no change and table order may then differ from data order.
void move_entry(std::vector<uint8_t>& image, uint64_t from, uint64_t to) {
  const uint32_t n = table_count(image);
  if (from >= n || to >= n || from == to) return;
  std::vector<TensorEntryRecord> entries;
  entries.reserve(n);
  for (uint32_t i = 0; i < n; ++i) entries.push_back(read_entry(image, i));
  TensorEntryRecord moved = entries[from];
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(from));
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(to), moved);
  for (uint32_t i = 0; i < n; ++i) write_entry(image, i, entries[i]);
}

uint64_t append_data(std::vector<uint8_t>& image, const std::vector<uint8_t>& data, uint64_t align) {
  if (align == 0) align = 1;
  // Rounds up to the next multiple: a size of 100 with align 64 gives 128, and the 28 bytes
  // between are zero. The caller gets the offset back and has to point an entry at it.
  uint64_t at = (image.size() + align - 1) / align * align;
  image.resize(at);
  image.insert(image.end(), data.begin(), data.end());
  return at;
}
