// The common base of every generated service record.
//
// A record is a plain class of optional members. What a member is (its name,
// kind, wire tags and how to reach its storage) is told by the record's
// descriptor (zarqsdk/zarq/shape/shape.h), a static table that the protocol
// codecs, the validation, the printer, copying, comparison and path lookups
// walk; none of them knows a record type.
//
// This header is included by every generated record header; keep it light.
//
// Thread-safety: records carry no locks; a record is filled by one thread and
// then only read while a request carries it.
#pragma once

#include <string>

namespace zarq::shape {

struct RecordDesc;

class Record {
 public:
  virtual ~Record() = default;

  // The record's static descriptor.
  virtual const RecordDesc& Descriptor() const = 0;
  // The printed form (zarqutil::Prettify).
  virtual std::string String() const = 0;
  // The text debug printing uses: the same as String().
  std::string DebugString() const { return String(); }

 protected:
  Record() = default;
  Record(const Record&) = default;
  Record& operator=(const Record&) = default;
};

}  // namespace zarq::shape
