// Changes to a token shared by the module and the control tool; each runs
// inside a store transaction and journals the events the change raises.
#pragma once

#include "vtoken/core/store.h"

namespace cv5::vtoken {

// Stores a new object (attributes already built) on token, checking free memory.
// Journals saving progress (0x103/0x104/0x105 for certificates and keys) and
// object creation (3) when the token sits in a slot. Without announceSaving
// only event 3 is journaled (key-pair generation raises its own progress).
CK_RV addObject(Transaction& tx, Token& token, AttributeMap attrs, CK_OBJECT_HANDLE& handle,
                bool announceSaving = true);

// Removes an object and journals event 4.
void removeObject(Transaction& tx, Token& token, CK_OBJECT_HANDLE handle);

// Puts the token in a slot (journals 1) or takes it out (journals 2).
void insertToken(Transaction& tx, Token& token, uint32_t slot);
void removeToken(Transaction& tx, Token& token);

// A fresh random identity for a token being made; empty when the generator fails.
Bytes newTokenId();

// Label bytes as they are kept: at most 32, trailing blanks dropped.
std::string normalizeLabel(std::string_view label);

// Consumes one call of a fault on function; true when this call must fail with code.
bool takeFault(State& state, const std::string& function, CK_RV& code);

} // namespace cv5::vtoken
