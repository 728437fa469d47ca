// The vCard package: model, reader, writer and 2.1 -> 3.0 conversion.
#pragma once

#include "vcard/card.h"
#include "vcard/decoder.h"
#include "vcard/encoder.h"
#include "vcard/version_converter.h"
