// The song text's parser: statements into a SongSource. Errors are reported
// and the parser resumes at the next statement, so one run lists many.
#pragma once

#include <vector>

#include "song_format/lexer.h"
#include "song_format/song_source.h"

namespace exm::songfmt {

SongSource ParseSongText(const std::vector<Token>& tokens, Messages* messages);

}  // namespace exm::songfmt
