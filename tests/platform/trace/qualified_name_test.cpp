// Reducing __PRETTY_FUNCTION__ to the qualified name the trace carries, for every shape of
// function the system writes: from the strings GCC and Clang print, and from live functions.
#include "traced.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace
{

using platform::trace::QualifiedName;

// The QualifiedName is a temporary, so its text is copied into the returned std::string before it
// is destroyed. N is deduced from the literal and includes its terminating null.
template <size_t N> std::string Reduce(const char (&pretty)[N])
{
    return QualifiedName<N>(pretty).text;
}

// The reduction happens at compile time.
constexpr QualifiedName<sizeof("NTSTATUS CUSBCL::Initialize(PDEVICE_OBJECT, ULONG)")> kCompileTime{
    "NTSTATUS CUSBCL::Initialize(PDEVICE_OBJECT, ULONG)"};
// The name kept is "CUSBCL::Initialize", 18 characters long: 'C' at index 0, 'e' at index 17 and
// the terminator at index 18. The return type in front and the parameter list behind are gone.
static_assert(kCompileTime.text[0] == 'C' && kCompileTime.text[17] == 'e' && kCompileTime.text[18] == '\0');

TEST(QualifiedName, ReducesWhatTheCompilersPrint)
{
    // Each row pairs the reduced text with the expected name. The reductions run while the array
    // is built and the loop below only compares, so one wrong row is reported without hiding the
    // later ones.
    const std::pair<std::string, std::string> cases[] = {
        // Free and member functions, in namespaces, with any return type.
        {Reduce("int plain()"), "plain"},
        {Reduce("NTSTATUS ns::Free(PDEVICE_OBJECT, ULONG)"), "ns::Free"},
        {Reduce("NTSTATUS CUSBCL::Initialize(PDEVICE_OBJECT, ULONG)"), "CUSBCL::Initialize"},
        {Reduce("void CUSBCL::Inner::Run()"), "CUSBCL::Inner::Run"},
        {Reduce("CUSBCL::CUSBCL()"), "CUSBCL::CUSBCL"},
        {Reduce("CUSBCL::~CUSBCL()"), "CUSBCL::~CUSBCL"},
        {Reduce("static CUSBCL* CUSBCL::Create()"), "CUSBCL::Create"},
        {Reduce("virtual int CMiniport::Init(int)"), "CMiniport::Init"},
        {Reduce("long long unsigned int Frames()"), "Frames"},
        {Reduce("std::map<int, std::vector<int> >::iterator Find(int)"), "Find"},
        {Reduce("std::function<void(int)> MakeCallback()"), "MakeCallback"},
        {Reduce("decltype(auto) Deduced()"), "Deduced"},
        // Pointers and references, as GCC spaces them and as Clang does.
        {Reduce("const char* const* CUSBCL::Names()"), "CUSBCL::Names"},
        {Reduce("const char *const *CUSBCL::Names()"), "CUSBCL::Names"},
        {Reduce("const int& CUSBCL::Ref() const"), "CUSBCL::Ref"},
        {Reduce("const int &CUSBCL::Ref() const"), "CUSBCL::Ref"},
        {Reduce("int&& Moved()"), "Moved"},
        {Reduce("void (* CUSBCL::Handler())(int)"), "CUSBCL::Handler"},
        {Reduce("void (*CUSBCL::Handler())(int)"), "CUSBCL::Handler"},
        {Reduce("int (& CUSBCL::Table())[3]"), "CUSBCL::Table"},
        // Templates: GCC appends "[with T = ...]", Clang "[T = ...]".
        {Reduce("T Max(T, T) [with T = int]"), "Max"},
        {Reduce("T Max(T, T) [T = int]"), "Max"},
        {Reduce("void Probe() [with T = std::map<int, int>]"), "Probe"},
        {Reduce("std::vector<T> Box<T>::Get() [with T = int]"), "Box<T>::Get"},
        {Reduce("std::pair<T, U> Box<T>::Pair(U) [with U = double; T = int]"), "Box<T>::Pair"},
        {Reduce("int Fixed<N>::Size() [with int N = 3]"), "Fixed<N>::Size"},
        {Reduce("void Wrap<void (int)>::Call() [F = void (int)]"), "Wrap<void (int)>::Call"},
        // Anonymous namespaces are dropped; lambdas carry their enclosing function's name.
        {Reduce("void {anonymous}::Helper()"), "Helper"},
        {Reduce("void {anonymous}::Local::Run()"), "Local::Run"},
        {Reduce("void (anonymous namespace)::Helper()"), "Helper"},
        {Reduce("void ns::(anonymous namespace)::Local::Run()"), "ns::Local::Run"},
        {Reduce("CUSBCL::Start()::<lambda(int)>"), "CUSBCL::Start"},
        {Reduce("auto CUSBCL::Start()::(anonymous class)::operator()(int) const"), "CUSBCL::Start"},
        {Reduce("auto CUSBCL::Start()::(lambda at usb.cpp:12:5)::operator()(int) const"), "CUSBCL::Start"},
        // Operators, whose symbols hold '(', '<', '>', '*', '&' and spaces.
        {Reduce("int Functor::operator()(int) const"), "Functor::operator()"},
        {Reduce("bool Rate::operator<(const Rate&) const"), "Rate::operator<"},
        {Reduce("bool Rate::operator<(const Rate &) const"), "Rate::operator<"},
        {Reduce("bool Rate::operator>(const Rate&) const"), "Rate::operator>"},
        {Reduce("bool operator<=(const Rate&, const Rate&)"), "operator<="},
        {Reduce("std::ostream& operator<<(std::ostream&, const Rate&)"), "operator<<"},
        {Reduce("std::ostream &operator<<(std::ostream &, const Rate &)"), "operator<<"},
        {Reduce("Stream& Stream::operator>>(int&)"), "Stream::operator>>"},
        {Reduce("T* Ptr<T>::operator->() const [with T = int]"), "Ptr<T>::operator->"},
        {Reduce("T& Ptr<T>::operator*() const [T = int]"), "Ptr<T>::operator*"},
        {Reduce("Rate& Rate::operator=(const Rate&)"), "Rate::operator="},
        {Reduce("bool Rate::operator==(const Rate&) const"), "Rate::operator=="},
        {Reduce("bool Rate::operator&&(bool)"), "Rate::operator&&"},
        {Reduce("int& Table::operator[](size_t)"), "Table::operator[]"},
        {Reduce("static void* CPool::operator new(size_t)"), "CPool::operator new"},
        {Reduce("static void *CPool::operator new(size_t)"), "CPool::operator new"},
        {Reduce("void* operator new [](std::size_t)"), "operator new []"},
        {Reduce("void operator delete[](void *)"), "operator delete[]"},
        {Reduce("Rate::operator bool() const"), "Rate::operator bool"},
        {Reduce("Rate::operator const char*() const"), "Rate::operator const char*"},
        {Reduce("Box<T>::operator std::function<void(int)>() const [with T = int]"),
         "Box<T>::operator std::function<void(int)>"},
        {Reduce("void {anonymous}::Functor::operator()()"), "Functor::operator()"},
        {Reduce("void (anonymous namespace)::Functor::operator()()"), "Functor::operator()"},
        // Names the compiler gives bare (no parameter list) are kept whole.
        {Reduce("Initialize"), "Initialize"},
        {Reduce("operator()"), "operator()"},
    };
    for (const auto& [got, expected] : cases)
        EXPECT_EQ(got, expected);
}

// The pool names the allocating function from std::source_location at run time with the
// same parser: the two names of one function agree.
TEST(QualifiedName, RunTimeCopyMatchesTheCompileTimeName)
{
    // One string combines several difficulties: a return type ending in '&', an unnamed namespace
    // in the middle, and an operator whose symbol is made of angle brackets. Dropping
    // "std::ostream& ", "{anonymous}::" and everything from the parameter list on leaves the 20
    // characters of "ns::Rate::operator<<".
    static constexpr char kPretty[] = "std::ostream& ns::{anonymous}::Rate::operator<<(std::ostream&) const";
    constexpr QualifiedName<sizeof(kPretty)> atCompileTime{kPretty};
    std::string atRunTime(sizeof(kPretty), '\0');
    // The capacity passed leaves out the terminator, so it is one less than the buffer's size. The
    // call returns the name's length, and resizing to it matters: a std::string comparison would
    // otherwise count the unused null bytes as part of the name.
    atRunTime.resize(
        platform::trace::CopyQualifiedName(kPretty, sizeof(kPretty) - 1, atRunTime.data(), sizeof(kPretty) - 1));
    EXPECT_EQ(atRunTime, "ns::Rate::operator<<");
    EXPECT_EQ(atRunTime, atCompileTime.text);

    // A smaller buffer cuts the name short and still ends it.
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    // With a capacity of 4 the call writes "ns::" and puts the null in the fifth byte, so a buffer
    // must be one byte larger than the capacity given. The 'x' filling shows that the terminator
    // comes from the call and was not there before.
    EXPECT_EQ(platform::trace::CopyQualifiedName(kPretty, sizeof(kPretty) - 1, small, 4), 4u);
    EXPECT_STREQ(small, "ns::");
}

// Live functions of each shape, traced through the macros.
int g_table[3];

// Each member function emits a single event, so after a call the newest event names the function
// that just ran. The members differ in the shape of their declaration, because that shape is what
// the parser has to cope with. A second trace in a body would not help the test and could hide a
// wrong name.
struct Device
{
    Device() { TRACE_ENTRY(); }
    ~Device() { TRACE_ENTRY(); }
    NTSTATUS Start(int)
    {
        TRACE_EXIT(STATUS_SUCCESS);
        return STATUS_SUCCESS;
    }
    int Count() const
    {
        TRACE_ENTRY();
        return 0;
    }
    static Device* Create()
    {
        TRACE_ENTRY();
        return nullptr;
    }
    virtual const int& Ref()
    {
        TRACE_ENTRY();
        return g_table[0];
    }
    // Returns a pointer to a function taking an int. The function's own name sits inside the
    // parentheses of the declarator, so the first '(' in the printed text does not start the
    // parameter list.
    void (*Handler())(int)
    {
        TRACE_ENTRY();
        return nullptr;
    }
    // Returns a reference to an array of three ints, another declarator that wraps the name. The
    // array is a global, so the reference stays valid after the call.
    int (&Table())[3]
    {
        TRACE_ENTRY();
        return g_table;
    }
    void Deferred()
    {
        // The event comes from the lambda's body, not from Deferred itself. The part of the name
        // that describes the lambda is cut, so the test still expects "Device::Deferred".
        auto run = [](int) { TRACE_ENTRY(); };
        run(1);
    }
    struct Pipe
    {
        void Reset() { TRACE_ENTRY(); }
    };
    void operator()(int) { TRACE_ENTRY(); }
    bool operator<(const Device&) const
    {
        TRACE_ENTRY();
        return false;
    }
    Device& operator<<(int)
    {
        TRACE_ENTRY();
        return *this;
    }
    const Device* operator->() const
    {
        TRACE_ENTRY();
        return this;
    }
    explicit operator bool() const
    {
        TRACE_ENTRY();
        return true;
    }
};

// Class-scope allocation functions, outside the polymorphic Device so deleting needs no
// virtual destructor.
struct Block
{
    Block() { TRACE_ENTRY(); }
    // The leading :: on the inner call selects the global allocation function. Without it the name
    // would resolve to this same member and the call would recurse without end.
    static void* operator new(size_t bytes)
    {
        TRACE_ENTRY();
        return ::operator new(bytes);
    }
    // Runs after the object's destructor has finished, so its event is the last one a delete
    // expression leaves behind.
    static void operator delete(void* p)
    {
        TRACE_ENTRY();
        ::operator delete(p);
    }
};

// The test calls this with int and with double and expects plain "Largest" both times: the
// bracketed list of template arguments that compilers append is not part of the name.
template <class T> T Largest(T a, T b)
{
    TRACE_ENTRY();
    return a > b ? a : b;
}

// For a member of a class template the "<T>" belongs to the class name and stays, while the
// argument chosen for T is not shown. Ring<short> therefore still reads "Ring<T>::Drain".
template <class T> struct Ring
{
    std::vector<T> Drain()
    {
        TRACE_ENTRY();
        return {};
    }
};

// The declared return type contains parentheses of its own, which must not be mistaken for the
// parameter list.
decltype(auto) Deduced()
{
    TRACE_ENTRY();
    return 1;
}

// Lives in the unnamed namespace, whose part of the name is dropped, so only "Helper" remains.
// Describe below is the counterpart in a named namespace, which is kept.
void Helper()
{
    TRACE_ENTRY();
}

} // namespace

namespace usbaudio
{
const char* Describe(int)
{
    TRACE_ENTRY();
    return "";
}
} // namespace usbaudio

TEST(QualifiedName, NamesLiveFunctions)
{
    // LastFunction reads the newest event of the test provider, so each check has to follow its
    // call directly, with no other traced call between them.
    platform::trace::Clear();
    const auto check = [](const char* expected) { EXPECT_EQ(LastFunction(), expected); };
    {
        // The inner scope ends the device's life before the check for "Device::~Device". Declared
        // one level up, the destructor would run only after the last check.
        Device device;
        check("Device::Device");
        device.Start(0);
        check("Device::Start");
        (void)device.Count();
        check("Device::Count");
        Device::Create();
        check("Device::Create");
        (void)device.Ref();
        check("Device::Ref");
        device.Handler();
        check("Device::Handler");
        (void)device.Table();
        check("Device::Table");
        device.Deferred();
        check("Device::Deferred");
        // Pipe has no traced constructor or destructor, so Reset remains the newest event although
        // the temporary is destroyed at the end of the statement.
        Device::Pipe{}.Reset();
        check("Device::Pipe::Reset");
        device(1);
        check("Device::operator()");
        (void)(device < device);
        check("Device::operator<");
        device << 1;
        check("Device::operator<<");
        (void)device.operator->();
        check("Device::operator->");
        (void)static_cast<bool>(device);
        check("Device::operator bool");
        Block* made = new Block; // the allocation is traced, then the constructor
        std::vector<platform::trace::Event> events = TestEvents();
        // Guards the index below: with fewer than two events, size() - 2 would wrap around to a
        // huge unsigned value.
        ASSERT_GE(events.size(), 2u);
        EXPECT_STREQ(events[events.size() - 2].function, "Block::operator new");
        // Block's implicit destructor emits nothing, which leaves the event of operator delete as
        // the newest.
        delete made;
        check("Block::operator delete");
    }
    check("Device::~Device");
    Largest(1, 2);
    check("Largest");
    Largest(1.0, 2.0);
    check("Largest");
    Ring<short>{}.Drain();
    check("Ring<T>::Drain");
    (void)Deduced();
    check("Deduced");
    Helper();
    check("Helper");
    usbaudio::Describe(0);
    check("usbaudio::Describe");
}
