#pragma once

// The two moments of playing after which the libraries' pages that start-up
// touched are given back (see platform/memory/WorkingSetTrim.h), each at
// most once in a process.
//
// BeforeFirstOpening: the window, its scene graph and the software
// renderer's start-up programs are built and no decoder has allocated
// anything yet. Giving the pages back here keeps them out of the peak that
// the decoder's pictures and the first textures then make.
// FirstPictureDrawn: drawing the first picture built the view's programs,
// which touches much of the renderer's compiler once; afterwards the
// playing process uses little library code.
//
// Once is enough: start-up happens once, and later sources reuse the built
// programs, so what playing touches afterwards stays small. Any thread.
enum class StartupTrimPoint { BeforeFirstOpening, FirstPictureDrawn };

void trimAfterStartup(StartupTrimPoint point);
