#pragma once

#include <string>
#include <string_view>

#include "app/message.h"
#include "clustering/partition.h"

namespace korvane {

// A part and a part's clustering as plain bytes, for another process of the same
// binary. Only what clusterPart reads travels: per camera its centre and point
// list, per point its position, and the part's index maps.

// The bytes of `part`; decodePartInput turns them into a part that clusterPart
// treats exactly as the original (same centres, lists and positions, bit for bit).
std::string encodePartInput(const PartInput& part);
PartInput decodePartInput(std::string_view bytes);

// The bytes of a part's settings and back: every clustering setting (the cap
// included) and the similarity mode; the thread count stays each process's own
// (decodePartOptions gives 1).
std::string encodePartOptions(const PartOptions& options);
PartOptions decodePartOptions(ByteReader& reader);

// The bytes of a part's clustering and back, every field as it was.
std::string encodePartClustering(const PartClustering& clustering);
PartClustering decodePartClustering(std::string_view bytes);

// decode… throw std::runtime_error when the bytes are cut short or run on past
// their end: a fault of the transport, never of the input.

}  // namespace korvane
