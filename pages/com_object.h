// What every COM class of ours needs and mingw-w64 has no ATL for: the module's object and lock
// counts behind DllCanUnloadNow, an aggregatable reference-counted base, and a class object that makes
// instances of one class.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <new>

namespace com {

// Live objects and LockServer locks of this module; the module may unload when both are zero.
inline LONG& ModuleObjects() {
    static LONG count = 0;
    return count;
}
inline LONG& ModuleLocks() {
    static LONG count = 0;
    return count;
}
inline bool ModuleIdle() {
    return ModuleObjects() == 0 && ModuleLocks() == 0;
}

// The reference count and identity of an object that may be aggregated. Derived classes forward their
// IUnknown methods to Outer() (through COM_FORWARD_UNKNOWN) and answer their interfaces in
// QueryOwnInterface; the class object hands out the non-delegating Inner() unknown.
class Aggregatable {
public:
    explicit Aggregatable(IUnknown* outer) : outer_(outer ? outer : &inner_) {
        inner_.self = this;
        InterlockedIncrement(&ModuleObjects());
    }
    virtual ~Aggregatable() { InterlockedDecrement(&ModuleObjects()); }
    Aggregatable(const Aggregatable&) = delete;
    Aggregatable& operator=(const Aggregatable&) = delete;

    IUnknown* Outer() const { return outer_; }
    IUnknown* Inner() { return &inner_; }

protected:
    // The interface for `iid` (IUnknown excluded), or null.
    virtual void* QueryOwnInterface(REFIID iid) = 0;

private:
    struct InnerUnknown : IUnknown {
        Aggregatable* self = nullptr;
        LONG refs = 1;
        STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
            if (!out) {
                return E_POINTER;
            }
            void* found =
                IsEqualIID(iid, IID_IUnknown) ? static_cast<IUnknown*>(this) : self->QueryOwnInterface(iid);
            *out = found;
            if (!found) {
                return E_NOINTERFACE;
            }
            static_cast<IUnknown*>(found)->AddRef();
            return S_OK;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&refs); }
        STDMETHODIMP_(ULONG) Release() override {
            const LONG left = InterlockedDecrement(&refs);
            if (left == 0) {
                delete self;
            }
            return left;
        }
    };

    InnerUnknown inner_;
    IUnknown* outer_;
};

}  // namespace com

// The IUnknown methods of a class derived from com::Aggregatable and one or more interfaces.
#define COM_FORWARD_UNKNOWN                                        \
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override { \
        return Outer()->QueryInterface(iid, out);                  \
    }                                                              \
    STDMETHODIMP_(ULONG) AddRef() override {                       \
        return Outer()->AddRef();                                  \
    }                                                              \
    STDMETHODIMP_(ULONG) Release() override {                      \
        return Outer()->Release();                                 \
    }

namespace com {

// The class object of T, which is constructed from its outer unknown (null when not aggregated).
template <class T>
class ClassFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *out = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override {
        InterlockedIncrement(&ModuleLocks());
        return 2;
    }
    STDMETHODIMP_(ULONG) Release() override {
        InterlockedDecrement(&ModuleLocks());
        return 1;
    }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (!out) {
            return E_POINTER;
        }
        *out = nullptr;
        // An aggregated object must hand its non-delegating unknown to the outer object.
        if (outer && !IsEqualIID(iid, IID_IUnknown)) {
            return CLASS_E_NOAGGREGATION;
        }
        T* object = new (std::nothrow) T(outer);
        if (!object) {
            return E_OUTOFMEMORY;
        }
        IUnknown* inner = object->Inner();
        const HRESULT hr = inner->QueryInterface(iid, out);
        inner->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock) {
            InterlockedIncrement(&ModuleLocks());
        } else {
            InterlockedDecrement(&ModuleLocks());
        }
        return S_OK;
    }
};

// One row of a module's class table: the CLSID and its (static) class object.
struct ClassEntry {
    const CLSID* clsid;
    IClassFactory* factory;
};

// DllGetClassObject over a class table.
template <size_t N>
HRESULT GetClassObject(const ClassEntry (&table)[N], REFCLSID clsid, REFIID iid, void** out) {
    if (!out) {
        return E_POINTER;
    }
    *out = nullptr;
    for (const ClassEntry& entry : table) {
        if (IsEqualCLSID(*entry.clsid, clsid)) {
            return entry.factory->QueryInterface(iid, out);
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace com

// DllMain (keeping the module's instance in `instance`), DllCanUnloadNow and DllGetClassObject of an
// in-process server whose classes are the com::ClassEntry table `classes`.
#define COM_SERVER_ENTRY_POINTS(classes, instance)                           \
    extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) { \
        if (reason == DLL_PROCESS_ATTACH) {                                  \
            instance = module;                                               \
            DisableThreadLibraryCalls(module);                               \
        }                                                                    \
        return TRUE;                                                         \
    }                                                                        \
    STDAPI DllCanUnloadNow() {                                               \
        return com::ModuleIdle() ? S_OK : S_FALSE;                           \
    }                                                                        \
    STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {       \
        return com::GetClassObject(classes, clsid, iid, out);                \
    }
