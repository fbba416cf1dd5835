// Which lock guards what, in a form clang checks (-Wthread-safety); other
// compilers see nothing. A field marked GUARDED_BY(mu) is read or written
// only with mu held, a function marked REQUIRES(mu) is entered with it held,
// and one marked EXCLUDES(mu) without it: that last is how "never hold the
// lock across a call out" becomes something the build refuses.
#pragma once

#if defined(__clang__)
#define KESTRELON_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTRELON_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KESTRELON_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KESTRELON_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESTRELON_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KESTRELON_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KESTRELON_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTRELON_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KESTRELON_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTRELON_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESTRELON_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KESTRELON_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KESTRELON_THREAD_ANNOTATION(no_thread_safety_analysis)
