// Registration entry points of the node kind families. Each family registers
// the ticks of the kinds it builds; `RegisterKindFamilies` calls them all.
#pragma once

namespace exm {

void RegisterArithmeticKinds();  // effects/arithmetic.cpp
void RegisterPlumbingKinds();    // voices/plumbing.cpp
void RegisterVoiceKinds();       // voices/voice_manager.cpp

void RegisterKindFamilies();     // engine/kind_families.cpp

}  // namespace exm
