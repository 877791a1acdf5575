/*
 * Turns get, set and call operations on an entity's options into UEI exchanges over the link of
 * the module the entity is bound to. The pimpl record holds the module, class code (command) and
 * index that init sets, and every operation reaches the link through link(), which is null while
 * no module is bound. Gets first ask the link for a cached stream value and fall back to a request
 * and answer only when the link reports none. Sets of every width share one exchange helper. Byte
 * arrays arrive as sequenced packets that a dedicated filter gathers into the caller's buffer.
 * Store operations go to a separate entity of class cmdENTITYSTORE on the same module.
 */
#include "Entity.h"

#include <type_traits>
#include <utility>

#include "aBytes.h"
#include "aDefs.h"

namespace Veltrina {
namespace Zentrovia {
namespace {

// Option codes storeCommand sends to the store entity; the value it sends alongside names which
// entity is meant.
constexpr uint8_t kStoreSave = 0;
constexpr uint8_t kStoreFactoryReset = 1;
constexpr uint8_t kStoreLoad = 2;

// The value an answer carried, by its type; false for none.
bool sValueOf(const uei& message, uint32_t* value) {
    switch (message.type) {
        case ueiTYPE_BYTE:
            *value = message.byteVal;
            return true;
        case ueiTYPE_SHORT:
            *value = message.shortVal;
            return true;
        case ueiTYPE_INT:
            *value = message.intVal;
            return true;
        default:
            return false;
    }
}

// A byte array arriving in sequenced packets. The record comes first: the
// link hands it to the filter, which finds the transfer around it.
struct BytesTransfer {
    uei record;
    // Caller's storage, not owned; capacity is its size and count the bytes written so far, which
    // never exceeds capacity.
    uint8_t* buffer;
    size_t capacity;
    size_t count;
    uint8_t expected;  // sequence number of the next packet
    // Copied from the continue flag of the last accepted packet; getUEIBytes keeps receiving while
    // it is set.
    bool more;
    // Stays aErrNone unless the filter ended the transfer with an error answer, an empty packet
    // that promises more, or an overflow. The caller reads it after every receive.
    aErr status;
};
// Standard layout lets a pointer to the first member, record, convert back to the enclosing
// BytesTransfer.
static_assert(std::is_standard_layout_v<BytesTransfer>);

// Matches the packet's address, command and option byte against the record, and the index bits of
// the specifier with its flag bits masked off. Returning true consumes the packet, also on errors,
// which are left in status for getUEIBytes to read.
bool sBytesFilter(const aPacket* packet, void* ref) {
    auto* transfer = static_cast<BytesTransfer*>(ref);
    const uei& key = transfer->record;
    zv::ByteReader r(packet->data, packet->length);
    const uint8_t command = r.u8();
    const uint8_t option = r.u8();
    const uint8_t specifier = r.u8();
    if (!r.ok() || packet->address != key.module || command != key.command ||
        option != key.option ||
        (specifier & ueiSPECIFIER_INDEX_MASK) != (key.specifier & ueiSPECIFIER_INDEX_MASK))
        return false;
    if (specifier & ueiSPECIFIER_ERROR) {
        const uint8_t code = r.u8();
        // A missing or zero code byte becomes aErrUnknown, so an error answer can never read as
        // success.
        transfer->status = r.ok() && code != aErrNone ? static_cast<aErr>(code) : aErrUnknown;
        return true;
    }
    // The last byte is the sequence byte and the payload is whatever lies between the header and
    // it: 3 header bytes, 5 data bytes and 1 sequence byte give a payload of 5.
    if (r.remaining() < 1) return false;
    const size_t payloadLength = r.remaining() - 1;
    const uint8_t* payload = r.view(payloadLength);
    const uint8_t sequence = r.u8();
    // A packet out of sequence is left queued for a later wait rather than consumed.
    if ((sequence & ueiBYTES_SEQUENCE_MASK) != transfer->expected) return false;
    if (payloadLength == 0 && (sequence & ueiBYTES_CONTINUE)) {
        // An empty packet that promises more would never end the transfer.
        transfer->status = aErrPacket;
        return true;
    }
    // count never exceeds capacity, so the subtraction cannot wrap. An oversized payload is
    // consumed with aErrMemory and nothing of it is copied.
    if (payloadLength > transfer->capacity - transfer->count) {
        transfer->status = aErrMemory;
        return true;
    }
    zv::ByteWriter w(transfer->buffer + transfer->count, transfer->capacity - transfer->count);
    w.bytes(payload, payloadLength);
    transfer->count += payloadLength;
    // The expected number wraps within the sequence mask.
    transfer->expected = (transfer->expected + 1) & ueiBYTES_SEQUENCE_MASK;
    transfer->more = (sequence & ueiBYTES_CONTINUE) != 0;
    return true;
}

// A zeroed record with only the field of its type filled; the value is truncated to that width, so
// 0x1234 as a byte record keeps 0x34. Void and byte-array records carry no value.
uei sRecord(int32_t type, uint32_t value) {
    uei message{};
    message.type = type;
    if (type == ueiTYPE_BYTE) message.byteVal = static_cast<uint8_t>(value);
    if (type == ueiTYPE_SHORT) message.shortVal = static_cast<uint16_t>(value);
    if (type == ueiTYPE_INT) message.intVal = value;
    return message;
}

}  // namespace

class EntityClass::impl {
  public:
    explicit impl(EntityClass* owner) : entity(owner) {}
    EntityClass* entity;
    // Not owned; null until init, and every operation returns aErrResource while it is null.
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;
};

// Each entity owns its record and frees it in the destructor; copying is deleted in the header, so
// it is never freed twice.
EntityClass::EntityClass() : m_impl(new impl(this)) {}

EntityClass::~EntityClass() {
    delete m_impl;
}

// Can be called again to rebind. Nothing is checked, and a null module leaves the entity unusable.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    m_impl->module = module;
    m_impl->command = command;
    m_impl->index = index;
}

uint8_t EntityClass::getIndex() const {
    return m_impl->index;
}

Module* EntityClass::getModule() const {
    return m_impl->module;
}

Link* EntityClass::link() const {
    return m_impl->module ? m_impl->module->getLink() : nullptr;
}

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->sendPacket(m_impl->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->receivePacket(m_impl->module->getModuleAddress(), match, length, buffer);
}

// The match covers only the leading bytes of a packet, not the module address, so packets queued
// from other modules can be dropped as well.
aErr EntityClass::drainPackets(const uint8_t* match, uint8_t length) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->dropMatchingPackets(match, length);
}

aErr EntityClass::getUEI(uint8_t option, uei* message) {
    if (!message) return aErrParam;
    Link* l = link();
    if (!l) return aErrResource;
    const uint8_t module = m_impl->module->getModuleAddress();
    // getUEI8(option, 5, &v) builds a byte record holding 5. That byte serves as the parameter of
    // the cache lookup and also travels as the request's value.
    const uint8_t parameter = message->type == ueiTYPE_BYTE ? message->byteVal : 0;
    uint32_t cached = 0;
    const aErr cache =
        l->getStreamValue(module, m_impl->command, option, m_impl->index, parameter, &cached);
    // A stale cached value is still returned, with aErrStreamStale, as an int record. Only
    // aErrNotFound moves on to a real exchange; any other error ends the call.
    if (cache == aErrNone || cache == aErrStreamStale) {
        message->type = ueiTYPE_INT;
        message->intVal = cached;
        return cache;
    }
    if (cache != aErrNotFound) return cache;

    message->module = module;
    message->command = m_impl->command;
    // The request carries the get flag, while the answer is matched further down on the plain
    // option.
    message->option = static_cast<uint8_t>(option | ueiOPTION_GET);
    message->specifier = static_cast<uint8_t>(m_impl->index | ueiSPECIFIER_REQUEST);
    aErr err = l->sendUEI(*message);
    if (err != aErrNone) return err;
    // What the answer carries decides the type.
    message->type = ueiTYPE_VOID;
    err = l->receiveUEI(module, m_impl->command, option, m_impl->index, message);
    if (err != aErrNone) return err;
    // The answer filter has put the device's error code into byteVal and never leaves it aErrNone.
    if (message->specifier & ueiSPECIFIER_ERROR) return static_cast<aErr>(message->byteVal);
    return aErrNone;
}

namespace {

// Same request and answer shape as getUEI, but the answer's option carries the set-reply flag, and
// a non-null subindex adds one byte after the specifier. The answer is decoded into the caller's
// record, overwriting the value it sent.
aErr sSetExchange(Link* l, uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                  uei* message, const uint8_t* subindex) {
    message->module = module;
    message->command = command;
    message->option = static_cast<uint8_t>(option | ueiOPTION_SET);
    message->specifier = static_cast<uint8_t>(index | ueiSPECIFIER_REQUEST);
    aErr err = subindex ? l->sendUEI(*message, *subindex) : l->sendUEI(*message);
    if (err != aErrNone) return err;
    err = l->receiveUEI(module, command, static_cast<uint8_t>(option | ueiOPTION_SET_REPLY), index,
                        message);
    if (err != aErrNone) return err;
    if (message->specifier & ueiSPECIFIER_ERROR) return static_cast<aErr>(message->byteVal);
    return aErrNone;
}

}  // namespace

aErr EntityClass::setUEI(uint8_t option, uei* message) {
    if (!message) return aErrParam;
    Link* l = link();
    if (!l) return aErrResource;
    return sSetExchange(l, m_impl->module->getModuleAddress(), m_impl->command, option,
                        m_impl->index, message, nullptr);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* message) {
    if (!message) return aErrParam;
    Link* l = link();
    if (!l) return aErrResource;
    return sSetExchange(l, m_impl->module->getModuleAddress(), m_impl->command, option,
                        m_impl->index, message, &subindex);
}

// A void record makes the request only the three header bytes.
aErr EntityClass::callUEI(uint8_t option) {
    uei message = sRecord(ueiTYPE_VOID, 0);
    return setUEI(option, &message);
}

// The value is truncated to the width of its type before it is sent.
aErr EntityClass::typedSet(uint8_t option, int32_t type, uint32_t value) {
    uei message = sRecord(type, value);
    return setUEI(option, &message);
}

aErr EntityClass::typedSet(uint8_t option, uint8_t subindex, int32_t type, uint32_t value) {
    uei message = sRecord(type, value);
    return setUEI(option, subindex, &message);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    return typedSet(option, ueiTYPE_BYTE, value);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    return typedSet(option, ueiTYPE_SHORT, value);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    return typedSet(option, ueiTYPE_INT, value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    return typedSet(option, subindex, ueiTYPE_BYTE, value);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    return typedSet(option, subindex, ueiTYPE_SHORT, value);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    return typedSet(option, subindex, ueiTYPE_INT, value);
}

// Null data is accepted only for an empty array. The link splits the bytes into sequenced packets
// and sends them together.
aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
    if (!data && length) return aErrParam;
    uei message = sRecord(ueiTYPE_BYTES, 0);
    message.bytes.buffer = const_cast<uint8_t*>(data);  // only read while sending
    message.bytes.bufferLength = length;
    return setUEI(option, &message);
}

// Accepts a stale cached value as well as a fresh one and narrows the answer to T: getUEI8
// receiving an int answer of 300 stores 44. A void answer gives aErrSize and leaves the output
// untouched.
template <typename T>
aErr EntityClass::typedGet(uint8_t option, uei& message, T* value) {
    if (!value) return aErrParam;
    const aErr err = getUEI(option, &message);
    if (err != aErrNone && err != aErrStreamStale) return err;
    uint32_t received = 0;
    if (!sValueOf(message, &received)) return aErrSize;
    *value = static_cast<T>(received);
    return err;
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
    uei message = sRecord(ueiTYPE_VOID, 0);
    return typedGet(option, message, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
    uei message = sRecord(ueiTYPE_VOID, 0);
    return typedGet(option, message, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
    uei message = sRecord(ueiTYPE_VOID, 0);
    return typedGet(option, message, value);
}

// The parameter byte travels in the request, and the answer's own type decides which value is
// read.
aErr EntityClass::getUEI8(uint8_t option, uint8_t parameter, uint8_t* value) {
    uei message = sRecord(ueiTYPE_BYTE, parameter);
    return typedGet(option, message, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t parameter, uint16_t* value) {
    uei message = sRecord(ueiTYPE_BYTE, parameter);
    return typedGet(option, message, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t parameter, uint32_t* value) {
    uei message = sRecord(ueiTYPE_BYTE, parameter);
    return typedGet(option, message, value);
}

// Sends one get request, then receives packets through sBytesFilter until one arrives without the
// continue flag or an error ends the transfer. *count is updated after every packet, so partial
// progress stays visible on failure. With a capacity of 10 and two packets of 6 bytes, the second
// fails with aErrMemory and *count stays 6.
aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count) {
    if (!buffer || !count || capacity == 0) return aErrParam;
    *count = 0;
    Link* l = link();
    if (!l) return aErrResource;
    const uint8_t module = m_impl->module->getModuleAddress();
    uei request = sRecord(ueiTYPE_VOID, 0);
    request.module = module;
    request.command = m_impl->command;
    request.option = static_cast<uint8_t>(option | ueiOPTION_GET);
    request.specifier = static_cast<uint8_t>(m_impl->index | ueiSPECIFIER_REQUEST);
    aErr err = l->sendUEI(request);
    if (err != aErrNone) return err;

    BytesTransfer transfer{};
    transfer.buffer = buffer;
    transfer.capacity = capacity;
    do {
        // Each packet gets the standard wait.
        transfer.record.type = ueiTYPE_VOID;
        err = l->receiveUEI(module, m_impl->command, option, m_impl->index, &transfer.record,
                            sBytesFilter);
        // A successful receive only means that a packet was consumed; status tells whether that
        // packet was an error or an overflow.
        if (err == aErrNone) err = transfer.status;
        *count = transfer.count;
    } while (err == aErrNone && transfer.more);
    return err;
}

// A count of 12 with size 4 becomes 3. A count of 10 gives aErrMemory and leaves *count unchanged.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t size) {
    if (!count || size == 0) return aErrParam;
    if (*count % size != 0) return aErrMemory;
    *count /= size;
    return aErrNone;
}

// No request is sent, only the link's standard answer wait. The answer must be an int record; an
// error answer returns the device's code.
aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t) {
    if (!value) return aErrParam;
    Link* l = link();
    if (!l) return aErrResource;
    uei message = sRecord(ueiTYPE_VOID, 0);
    const aErr err = l->receiveUEI(m_impl->module->getModuleAddress(), m_impl->command, option,
                                   m_impl->index, &message);
    if (err != aErrNone) return err;
    if (message.specifier & ueiSPECIFIER_ERROR) return static_cast<aErr>(message.byteVal);
    if (message.type != ueiTYPE_INT) return aErrSize;
    *value = message.intVal;
    return aErrNone;
}

// Answers are matched as receiveUEI matches them, on module, command, option and index.
aErr EntityClass::drainUEI(uint8_t option) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->dropMatchingUEIPackets(m_impl->module->getModuleAddress(), m_impl->command, option,
                                     m_impl->index);
}

// A temporary entity of class cmdENTITYSTORE, index 0, on the same module receives the option. The
// value packs the class code above the index: command 0x12 with index 3 sends 0x1203.
aErr EntityClass::storeCommand(uint8_t option) {
    if (!link()) return aErrResource;
    EntityClass store;
    store.init(m_impl->module, cmdENTITYSTORE, 0);
    return store.setUEI32(option, static_cast<uint32_t>(m_impl->command) << 8 | m_impl->index);
}

aErr EntityClass::setStreamEnabled(bool enable) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->enableStream(m_impl->module->getModuleAddress(), m_impl->command, 0xFF, m_impl->index,
                           enable);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback,
                                         void* reference) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->registerStreamCallback(m_impl->module->getModuleAddress(), m_impl->command, option,
                                     m_impl->index, enable, std::move(callback), reference);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity,
                                  size_t* count) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->getStreamStatus(m_impl->module->getModuleAddress(), m_impl->command, 0xFF,
                              m_impl->index, 0xFF, entries, capacity, count);
}

aErr EntityClass::saveEntityToStore() {
    return storeCommand(kStoreSave);
}

aErr EntityClass::loadEntityFromStore() {
    return storeCommand(kStoreLoad);
}

aErr EntityClass::resetEntityToFactoryDefaults() {
    return storeCommand(kStoreFactoryReset);
}

}  // namespace Zentrovia
}  // namespace Veltrina
