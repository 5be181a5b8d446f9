#ifndef PROGRAMEXIT_H
#define PROGRAMEXIT_H

// Ends the program's event loop with an exit code, once. Events already queued still run after the
// loop was asked to end (a version reply, the start timer), and one of them may ask again: the first
// code asked for stays the program's exit code, so a fatal error's 2 is not turned into a 0 by a
// failed version query that arrives a moment later. Work that would begin something new (a session)
// asks isRequested() first. A request lasts until the event loop has returned from exec(). GUI thread
// only.
class ProgramExit {
public:
    ProgramExit() = delete;

    // Asks the event loop to end; the first call's code is the one exec() returns.
    static void request(int code);
    static bool isRequested();
};

#endif // PROGRAMEXIT_H
