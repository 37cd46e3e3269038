#pragma once

// The two moments of playing after which the libraries' pages that start-up
// touched are given back (see platform/memory/WorkingSetTrim.h), each at
// most once in a process.
//
// FirstSourceSelected: the window, its scene graph, the view's strategy and
// its programs are built, and the source's pipeline has only begun to open:
// its decoder has not yet allocated its pictures. Giving the pages back
// here keeps them out of the peak that those pictures and the first
// textures then make.
// FirstPicturesDrawn: drawing the first pictures and what the scene graph
// shows over them built the view's programs, which touches much of the
// software renderer's compiler once; afterwards playing uses little library
// code. A two-lens view's seam warm-up is over by then too.
//
// Once is enough: start-up happens once, and later sources reuse the built
// programs, so what playing touches afterwards stays small. Any thread.
enum class StartupTrimPoint { FirstSourceSelected, FirstPicturesDrawn };

void trimAfterStartup(StartupTrimPoint point);
// Whether this process has made (or begun) the trim at `point`.
bool startupTrimDone(StartupTrimPoint point);
