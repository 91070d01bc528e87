/* qelutil: the progress window (Status*) and the dialog runner (QelDialog*).
 *
 * Both draw through one user-interface back-end chosen by the program: the
 * terminal (the default: a progress line on stderr, questions read from the
 * terminal), an SDL2 window, or a null back-end that shows nothing and
 * takes every default answer. All state is process-wide; the progress
 * window is used from one thread. */
#ifndef ZELK_QELUTIL_STATUS_H
#define ZELK_QELUTIL_STATUS_H

#include <stdbool.h>

#include "zelk/zelk_api.h"

/* The front end's main window as these functions see it. Both functions
 * may be NULL. */
typedef struct QelOwnerWindow {
  void* user;
  /* The closing summary of the progress window (tag 0x1234): `size` bytes
   * of text including the terminating zero; `sender` is the progress
   * window's handle (see StatusGetHWND). */
  void (*copy_data)(void* user, void* sender, uint32_t tag, const void* data, uint32_t size);
  /* A notice; 0x900 is sent after the progress window was restored from
   * being minimised. */
  void (*notify)(void* user, uint32_t message);
} QelOwnerWindow;

/* Chooses the back-end of the progress window and the dialog runner:
 * "terminal" (the default), "window" (an SDL2 window) or "null". Takes
 * effect for windows opened afterwards. False for an unknown name (the
 * choice is then unchanged). */
ZELK_API bool StatusSelectBackend(const char* name);

/* ---- Progress window ------------------------------------------------------ */

/* Called once when the user confirmed cancelling. */
typedef void (*StatusCancelCallback)(void);

/* Stores the module handle (kept for the caller, otherwise unused), the
 * owner window (borrowed until StatusClose; NULL for none) and no_wait
 * (non-zero: StatusClose never waits). Must precede StatusOpen. Returns
 * `instance`. */
ZELK_API void* StatusInit(void* instance, QelOwnerWindow* owner, int32_t no_wait);
/* Creates the progress window, hidden until the first StatusSet, with the
 * title, the second text line `caption` and a Cancel button; the status
 * line starts as "Loading...". Texts are copied. 1 on success, 0 when the
 * window cannot be created. An open window is closed first. */
ZELK_API int16_t StatusOpen(const char* title, const char* caption, StatusCancelCallback cancel);
/* Shows the window (unless minimised), makes `text` the status line (up to
 * 1023 characters) and handles pending user input. */
ZELK_API void StatusSet(const char* text);
/* Handles pending user input (Cancel, closing, minimising). Non-zero once
 * the user closed the window and confirmed: the window is then gone. */
ZELK_API int32_t StatusCheck(void);
/* Asks a yes/no question captioned with the title; No is the default
 * answer when default_no is non-zero. Appends " Yes." or " No." to the
 * status line. Without anyone to answer, the default is taken. */
ZELK_API bool StatusAsk(const char* question, uint8_t default_no);
/* One press of Cancel: true at once when already cancelled; otherwise asks
 * "Do you want to cancel?" (default No) and on Yes marks the window
 * cancelled and calls the cancel callback. Returns the cancelled state. */
ZELK_API uint8_t StatusDoCancel(void);
/* StatusMessageTitle with the window's title as caption. */
ZELK_API void StatusMessage(const char* text, uint8_t error);
/* Shows a message with an error (error != 0) or information mark, then
 * brings the progress window to the front. */
ZELK_API void StatusMessageTitle(const char* text, const char* caption, uint8_t error);
/* The progress window's handle (the SDL_Window* of the window back-end)
 * while it is shown, else the owner window given to StatusInit. */
ZELK_API void* StatusGetHWND(void);
/* Sends the summary "title - caption\r\n  status line" to the owner window
 * (the terminal back-end also prints it). When no_wait is 0, wait is
 * non-zero and the window is shown, the button becomes "Done" and the call
 * returns when the user presses it or closes the window. Then the window
 * is destroyed. */
ZELK_API void StatusClose(int32_t wait);

/* ---- Dialog runner ------------------------------------------------------- */

/* Runs on its own thread with the user value; its result becomes
 * QelDialogInit's result. */
typedef int32_t (*QelDialogWorker)(void* user);
/* Runs on the dialog's thread for each command: 2 means Cancel (the
 * button, or closing the window while the worker runs). For the button,
 * a result of 0 closes the dialog. Must tell the worker to stop by its own
 * means. */
typedef int32_t (*QelDialogCommand)(int32_t command);
/* Given every dialog event first (QEL_DIALOG_EVENT_*, with the command
 * number for commands); a non-zero result means handled, and the dialog
 * does nothing more with the event. */
typedef int32_t (*QelDialogFilter)(uint32_t event, int32_t detail);
/* Called on the dialog's thread at each timer tick. */
typedef void (*QelDialogTimer)(void);

#define QEL_DIALOG_EVENT_CLOSE 1u    /* the window's close control */
#define QEL_DIALOG_EVENT_COMMAND 2u  /* a button; detail = command */
#define QEL_DIALOG_EVENT_TIMER 3u    /* a timer tick */
#define QEL_DIALOG_EVENT_END_SESSION 4u /* the session ends (SIGINT, quit) */
#define QEL_DIALOG_EVENT_FINISHED 5u /* the worker returned */

/* Shows the dialog (title: `instance` read as a C string, or "Qel Video
 * Tools" when NULL; show_command 0 keeps it hidden), runs `worker` with
 * `user` on a new thread and handles the dialog until it ends: by itself
 * when the worker returned non-zero or close_when_done was given, else
 * when the user presses the button (which becomes "Done" once the worker
 * returned 0) or closes it after the worker finished. Returns the worker's
 * result, after the worker has ended; 0 with "Couldn't create window."
 * when the dialog cannot be created. One dialog at a time. */
ZELK_API int32_t QelDialogInit(void* instance, QelOwnerWindow* owner, void* user, int32_t show_command,
                               int32_t close_when_done, QelDialogWorker worker, QelDialogCommand command);
/* A yes/no question (yes/no/cancel when 32 <= style < 64) with the
 * dialog's caption. Default button: the second when style & 31 is 0, the
 * third when it is 2, else the first. 1 for Yes, 0 for No, 2 otherwise.
 * May be called from the worker: the dialog's thread shows it. */
ZELK_API int32_t QelDialogAsk(const char* text, uint32_t style);
/* A message with OK (OK/Cancel when 32 <= style < 64); Cancel is the
 * default when style & 31 is 2. 0 for OK, 2 otherwise. */
ZELK_API int32_t QelDialogMessage(const char* text, uint32_t style);
/* Installs the event filter (NULL for none); returns the previous one. */
ZELK_API QelDialogFilter QelDialogSetFilter(QelDialogFilter filter);
/* Starts (or with milliseconds 0 stops) the dialog's timer. Non-zero when
 * a timer runs afterwards; 0 when no dialog is running. */
ZELK_API int32_t QelDialogSetTimer(QelDialogTimer callback, uint32_t milliseconds);

#endif
