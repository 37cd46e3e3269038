#pragma once

namespace zd::media {

// What the pipeline answers its consumers, from one stream's frame ring up to
// a whole frame set, in one vocabulary. The end and failure codes double as
// the values of the in-band marker packets (a marker's size is the negated
// code), so a stream hands them on unchanged.
enum Status : int {
    Ready = 0,       // a frame (or a frame set) is handed out
    NotReady = 1,    // nothing yet: opening, seeking, or no frame decoded so far
    EndOfInput = 2,  // the input ended (or, for a set, there is no video at all)
    StillLent = 3,   // the frame handed out before has not been given back
    ReadFailure = 4, // reading the input failed or stalled
    OpenFailed = 5,  // the input could not be opened
    BufferingStarted = 6,
    BufferingEnded = 8,
};

} // namespace zd::media
