// Clang's thread-safety attributes: which lock guards a field, which a
// function must or must not hold, which lock is taken before which. The clang
// build with -Wthread-safety and -Wthread-safety-beta (tools/test-all) checks
// them; other compilers ignore them.
//
// The analysis matches locks by how they are written, not by the object they
// name, and looks into one function at a time: a lock order is checked
// where both locks are held in one function, by a scope or by REQUIRES.
#pragma once

#if defined(__clang__)
#define PARLOMAT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PARLOMAT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PARLOMAT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PARLOMAT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PARLOMAT_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) PARLOMAT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PARLOMAT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PARLOMAT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PARLOMAT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PARLOMAT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) PARLOMAT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PARLOMAT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
