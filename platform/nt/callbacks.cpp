// Named callback objects ("\Callback\PowerState"), their registrations and notification.
#include <algorithm>

#include "platform/nt/internal.h"

// references counts successful ExCreateCallback opens, live registrations and ObfReferenceObject
// calls. ReleaseLocked deletes the object only when the count drops to zero or below, it is not
// permanent, and it has no registrations.
struct _CALLBACK_OBJECT {
    // An empty key is never matched by FindLocked, so each unnamed object is reachable only
    // through the pointer its creator got.
    std::u16string key;  // upper-cased name, empty for an unnamed object
    bool allowMultiple = true;
    bool permanent = false;
    int references = 0;
    std::vector<struct CallbackRegistration*> registrations;
};

// ExRegisterCallback hands out a pointer to this as the opaque registration handle; object lets
// the holder find the owning object.
struct CallbackRegistration {
    PCALLBACK_OBJECT object;
    PCALLBACK_FUNCTION function;
    PVOID context;
};

namespace ntsim {
namespace detail {
namespace {

// mu guards objects, failCreation and every object's fields; each helper named Locked expects mu
// to be held.
struct CallbackState {
    std::mutex mu;
    std::vector<PCALLBACK_OBJECT> objects;
    bool failCreation = false;
};

// Starts the object with zero references; the caller adds the first one. Takes no lock itself.
PCALLBACK_OBJECT CreateIn(CallbackState& state, std::u16string_view name, bool allowMultiple,
                          bool permanent) {
    auto* object = new _CALLBACK_OBJECT;
    object->key = Upcased(name);
    object->allowMultiple = allowMultiple;
    object->permanent = permanent;
    state.objects.push_back(object);
    return object;
}

// The system creates its callback objects at boot.
void CreateSystemObjects(CallbackState& state) {
    // Permanent, so ReleaseLocked never deletes them. Only ResetCallbacks does.
    CreateIn(state, u"\\Callback\\PowerState", true, true);
    CreateIn(state, u"\\Callback\\SetSystemTime", true, true);
    CreateIn(state, u"\\Callback\\ProcessorAdd", true, true);
}

CallbackState& C() {
    // Created once on first use, already holding the system objects, and never deleted.
    static CallbackState* state = [] {
        auto* created = new CallbackState;
        CreateSystemObjects(*created);
        return created;
    }();
    return *state;
}

// Comparison is case-insensitive because both sides are upper-cased. The first match in creation
// order wins.
PCALLBACK_OBJECT FindLocked(std::u16string_view name) {
    std::u16string key = Upcased(name);
    for (PCALLBACK_OBJECT o : C().objects) {
        if (!o->key.empty() && o->key == key) {
            return o;
        }
    }
    return nullptr;
}

PCALLBACK_OBJECT CreateLocked(std::u16string_view name, bool allowMultiple, bool permanent) {
    return CreateIn(C(), name, allowMultiple, permanent);
}

// Example: a created object has 1 reference, and one registration brings it to 2. Unregistering
// brings it to 1 and keeps the object; a later ObfDereferenceObject brings it to 0 with no
// registrations left, so it is deleted.
void ReleaseLocked(PCALLBACK_OBJECT object) {
    if (--object->references <= 0 && !object->permanent && object->registrations.empty()) {
        std::erase(C().objects, object);
        delete object;
    }
}

bool KnownLocked(PVOID object) {
    return std::find(C().objects.begin(), C().objects.end(), object) != C().objects.end();
}

// An object pointer that is no longer in the list is ignored without a report. Registrations are
// copied by value under the lock and called without it, so a callback can register or unregister,
// even itself, without deadlock or a dangling entry.
void Notify(PCALLBACK_OBJECT object, PVOID argument1, PVOID argument2) {
    std::vector<CallbackRegistration> calls;
    {
        std::lock_guard<std::mutex> lock(C().mu);
        if (!KnownLocked(object)) {
            return;
        }
        for (CallbackRegistration* r : object->registrations) {
            calls.push_back(*r);
        }
    }
    for (const CallbackRegistration& r : calls) {
        RoutineReturnCheck check("callback routine", reinterpret_cast<const void*>(r.function));
        r.function(r.context, argument1, argument2);
    }
}

}  // namespace

// Frees every object and registration, including permanent ones, then recreates the system
// objects. Pointers handed out before the reset are no longer found by KnownLocked.
void ResetCallbacks() {
    std::lock_guard<std::mutex> lock(C().mu);
    for (PCALLBACK_OBJECT o : C().objects) {
        for (CallbackRegistration* r : o->registrations) {
            delete r;
        }
        delete o;
    }
    C().objects.clear();
    C().failCreation = false;
    CreateSystemObjects(C());
}

}  // namespace detail

// Returns false only when no object has that name; it returns true for a named object that has no
// registrations.
bool NotifyCallback(std::u16string_view name, void* argument1, void* argument2) {
    PCALLBACK_OBJECT object;
    {
        std::lock_guard<std::mutex> lock(detail::C().mu);
        object = detail::FindLocked(name);
    }
    if (object == nullptr) {
        return false;
    }
    detail::Notify(object, argument1, argument2);
    return true;
}

// Returns 0 both for an unknown name and for an object without registrations.
size_t CallbackRegistrationCount(std::u16string_view name) {
    std::lock_guard<std::mutex> lock(detail::C().mu);
    PCALLBACK_OBJECT object = detail::FindLocked(name);
    return object ? object->registrations.size() : 0;
}

// While set, every ExCreateCallback fails with STATUS_INSUFFICIENT_RESOURCES, including opens of
// existing names. ResetCallbacks clears it.
void FailCallbackCreation(bool fail) {
    std::lock_guard<std::mutex> lock(detail::C().mu);
    detail::C().failCreation = fail;
}

}  // namespace ntsim

using namespace ntsim::detail;
using ntsim::Check;

NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* CallbackObject, POBJECT_ATTRIBUTES ObjectAttributes,
                          BOOLEAN Create, BOOLEAN AllowMultipleCallbacks) {
    CheckPassive("ExCreateCallback");
    if (CallbackObject == nullptr || ObjectAttributes == nullptr) {
        Report(Check::kBadParameter, "ExCreateCallback without an object pointer or attributes");
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string name = ToU16(ObjectAttributes->ObjectName);
    std::lock_guard<std::mutex> lock(C().mu);
    if (C().failCreation) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // An empty name skips the lookup, so with Create set each call makes a fresh unnamed object.
    // Opening an existing name ignores AllowMultipleCallbacks.
    PCALLBACK_OBJECT object = name.empty() ? nullptr : FindLocked(name);
    if (object == nullptr) {
        if (!Create) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        object = CreateLocked(name, AllowMultipleCallbacks, false);
    }
    object->references++;
    *CallbackObject = object;
    return STATUS_SUCCESS;
}

// Returns null for an unknown object, a null function, or a second registration on an object
// created without AllowMultipleCallbacks. Each registration holds one reference on its object.
PVOID ExRegisterCallback(PCALLBACK_OBJECT CallbackObject, PCALLBACK_FUNCTION CallbackFunction,
                         PVOID CallbackContext) {
    std::lock_guard<std::mutex> lock(C().mu);
    if (!KnownLocked(CallbackObject) || CallbackFunction == nullptr) {
        return nullptr;
    }
    if (!CallbackObject->allowMultiple && !CallbackObject->registrations.empty()) {
        return nullptr;
    }
    auto* r = new CallbackRegistration{CallbackObject, CallbackFunction, CallbackContext};
    CallbackObject->registrations.push_back(r);
    CallbackObject->references++;
    return r;
}

// Searches every object for the handle, so an unknown or already freed handle is reported rather
// than dereferenced.
void ExUnregisterCallback(PVOID CallbackRegistration) {
    std::lock_guard<std::mutex> lock(C().mu);
    auto* r = static_cast<::CallbackRegistration*>(CallbackRegistration);
    for (PCALLBACK_OBJECT o : C().objects) {
        auto it = std::find(o->registrations.begin(), o->registrations.end(), r);
        if (it != o->registrations.end()) {
            o->registrations.erase(it);
            delete r;
            ReleaseLocked(o);
            return;
        }
    }
    // The mutex is released around Report and taken again, so the lock_guard still finds it held
    // when it unlocks.
    C().mu.unlock();
    Report(Check::kBadParameter,
           Printf("ExUnregisterCallback of %p, which is not registered", CallbackRegistration));
    C().mu.lock();
}

void ExNotifyCallback(PVOID CallbackObject, PVOID Argument1, PVOID Argument2) {
    Notify(static_cast<PCALLBACK_OBJECT>(CallbackObject), Argument1, Argument2);
}

// Only callback objects are tracked here. For any other pointer this returns 0 and changes
// nothing; otherwise it returns the new count.
LONG_PTR ObfReferenceObject(PVOID Object) {
    std::lock_guard<std::mutex> lock(C().mu);
    if (!KnownLocked(Object)) {
        return 0;
    }
    return ++static_cast<PCALLBACK_OBJECT>(Object)->references;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
    std::lock_guard<std::mutex> lock(C().mu);
    if (!KnownLocked(Object)) {
        return 0;
    }
    // The count is read before ReleaseLocked, because the object may be deleted there.
    const LONG_PTR remaining = static_cast<PCALLBACK_OBJECT>(Object)->references - 1;
    ReleaseLocked(static_cast<PCALLBACK_OBJECT>(Object));
    return remaining;
}
