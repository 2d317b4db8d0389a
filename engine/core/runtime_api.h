// The run-time libraries as the engine sees them: function pointers with the
// libraries' own names, bound at initialisation.  An optional library's
// pointers stay null when it is missing; IsBound() tells before a call.
#pragma once

#define HALVOR_DYNAMIC
#define TESSIL_DYNAMIC
#define QUAMBER_DYNAMIC
#define DROVENN_DYNAMIC
#define SALTRUP_DYNAMIC
#define VINDECK_DYNAMIC
#define MORRANT_DYNAMIC
#define NOLVARI_DYNAMIC
#define DASTREL_DYNAMIC
#define BRAKKEL_DYNAMIC
#define ZELPHO_DYNAMIC

#include "brakkel.h"
#include "dastrel.h"
#include "drovenn.h"
#include "halvor.h"
#include "morrant.h"
#include "nolvari.h"
#include "quamber.h"
#include "saltrup.h"
#include "tessil.h"
#include "vindeck.h"
#include "zelpho.h"

template <class Fn>
inline bool IsBound(Fn* fn) {
    return fn != nullptr;
}
