#pragma once
// PoolVector is the sequence behind an Array and a Dictionary's entries: the
// operations of a std::vector over storage from the block pool, with a head
// of 8 bytes (count and capacity) where a std::vector has 24. A tree read
// from outside has thousands of tiny containers (a coordinate pair is two
// numbers), so the head is a large part of each.
//
// Its elements are either in storage of their own (from the pool, or the
// heap past the pool's largest block), whose address follows the head, or
// right after the head, in the same block as the vector: how a Value keeps
// a container read from text in one block. Such a vector is made only by
// Value, which never hands it out for changing (it moves the elements to
// storage of their own first). It still behaves as a vector if changed: it
// grows into storage of its own, leaving the room after its head unused.
//
// Easy to get wrong: iterators are pointers, invalidated as a std::vector's
// are. A vector whose elements follow its head must not be moved or swapped
// as a whole by anyone but its owner: a move takes its elements into storage
// of their own, which allocates. Elements must move without throwing; a copy
// may throw, and leaves the vector as it was.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/core/BlockPool.h"

namespace platform {

class Value;

template <class T>
class PoolVector {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  PoolVector() noexcept = default;
  explicit PoolVector(size_type n) { resize(n); }
  PoolVector(size_type n, const T& value) { insert(end(), n, value); }
  template <std::input_iterator It>
  PoolVector(It first, It last) {
    appendRange(first, last);
  }
  PoolVector(std::initializer_list<T> items) : PoolVector(items.begin(), items.end()) {}
  PoolVector(const PoolVector& other) : PoolVector(other.begin(), other.end()) {}
  PoolVector(PoolVector&& other) noexcept { takeFrom(other); }
  PoolVector& operator=(const PoolVector& other) {
    if (this != &other) *this = PoolVector(other);
    return *this;
  }
  PoolVector& operator=(PoolVector&& other) noexcept {
    if (this != &other) {
      PoolVector old;
      old.takeFrom(*this);
      takeFrom(other);
    }
    return *this;
  }
  PoolVector& operator=(std::initializer_list<T> items) { return *this = PoolVector(items); }
  ~PoolVector() { freeAll(); }

  // Element access.
  T* data() noexcept { return elements(); }
  const T* data() const noexcept { return elements(); }
  T& operator[](size_type i) noexcept { return elements()[i]; }
  const T& operator[](size_type i) const noexcept { return elements()[i]; }
  T& at(size_type i) {
    if (i >= size_) throw std::out_of_range("PoolVector::at");
    return elements()[i];
  }
  const T& at(size_type i) const {
    if (i >= size_) throw std::out_of_range("PoolVector::at");
    return elements()[i];
  }
  T& front() noexcept { return elements()[0]; }
  const T& front() const noexcept { return elements()[0]; }
  T& back() noexcept { return elements()[size_ - 1]; }
  const T& back() const noexcept { return elements()[size_ - 1]; }

  iterator begin() noexcept { return elements(); }
  iterator end() noexcept { return elements() + size_; }
  const_iterator begin() const noexcept { return elements(); }
  const_iterator end() const noexcept { return elements() + size_; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }
  const_reverse_iterator crbegin() const noexcept { return rbegin(); }
  const_reverse_iterator crend() const noexcept { return rend(); }

  bool empty() const noexcept { return size_ == 0; }
  size_type size() const noexcept { return size_; }
  size_type capacity() const noexcept { return capacity_ & ~kInPlace; }
  static constexpr size_type max_size() noexcept { return kInPlace - 1; }

  void reserve(size_type n) {
    if (n > capacity()) moveToStorage(n);
  }
  void shrink_to_fit() {
    if (!inPlace() && size_ < capacity()) moveToStorage(size_);
  }
  void clear() noexcept {
    std::destroy(begin(), end());
    size_ = 0;
  }

  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ < capacity()) {
      T* at = ::new (static_cast<void*>(elements() + size_)) T(std::forward<Args>(args)...);
      ++size_;
      return *at;
    }
    // Made before the storage moves: the arguments may name an element.
    T made(std::forward<Args>(args)...);
    moveToStorage(grownCapacity(size_ + 1));
    T* at = ::new (static_cast<void*>(elements() + size_)) T(std::move(made));
    ++size_;
    return *at;
  }
  void pop_back() noexcept {
    --size_;
    std::destroy_at(elements() + size_);
  }

  template <class... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    const size_type at = index(pos);
    if (at == size_) return &emplace_back(std::forward<Args>(args)...);
    T made(std::forward<Args>(args)...);
    openGap(at, 1);
    ::new (static_cast<void*>(elements() + at)) T(std::move(made));
    return elements() + at;
  }
  iterator insert(const_iterator pos, const T& value) { return emplace(pos, value); }
  iterator insert(const_iterator pos, T&& value) { return emplace(pos, std::move(value)); }
  iterator insert(const_iterator pos, size_type n, const T& value) {
    const size_type at = index(pos);
    PoolVector added;
    added.moveToStorage(n);
    for (size_type i = 0; i < n; ++i) added.emplace_back(value);
    return insertMoved(at, added);
  }
  template <std::input_iterator It>
  iterator insert(const_iterator pos, It first, It last) {
    const size_type at = index(pos);
    // Made apart first: a copy that throws, or a range out of this vector,
    // leaves it as it was.
    PoolVector added(first, last);
    return insertMoved(at, added);
  }
  iterator insert(const_iterator pos, std::initializer_list<T> items) {
    return insert(pos, items.begin(), items.end());
  }

  iterator erase(const_iterator pos) noexcept { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) noexcept {
    T* from = elements() + index(first);
    T* to = elements() + index(last);
    if (from != to) {
      T* kept = std::move(to, end(), from);
      std::destroy(kept, end());
      size_ -= static_cast<std::uint32_t>(to - from);
    }
    return from;
  }

  void resize(size_type n) {
    if (n <= size_) return shrinkTo(n);
    reserve(n);
    const size_type had = size_;
    try {
      while (size_ < n) emplace_back();
    } catch (...) {
      shrinkTo(had);
      throw;
    }
  }
  void resize(size_type n, const T& value) {
    if (n <= size_) return shrinkTo(n);
    insert(end(), n - size_, value);
  }

  void assign(size_type n, const T& value) { *this = PoolVector(n, value); }
  template <std::input_iterator It>
  void assign(It first, It last) {
    *this = PoolVector(first, last);
  }
  void assign(std::initializer_list<T> items) { *this = PoolVector(items); }

  void swap(PoolVector& other) noexcept {
    PoolVector taken(std::move(other));
    other = std::move(*this);
    *this = std::move(taken);
  }
  friend void swap(PoolVector& a, PoolVector& b) noexcept { a.swap(b); }

  friend bool operator==(const PoolVector& a, const PoolVector& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  // Makes vectors whose elements follow their head, in its blocks.
  friend class Value;

  static constexpr std::uint32_t kInPlace = std::uint32_t{1} << 31;
  // Where the elements of a vector kept in place begin, from its start.
  static constexpr std::size_t kHeadBytes = 8;

  bool inPlace() const noexcept { return (capacity_ & kInPlace) != 0; }
  // The elements' address is kept in the bytes an in-place vector's first
  // element takes, so it is read and written as bytes, never as a typed
  // field the compiler could assume apart from those elements.
  T* storage() const noexcept {
    T* at;
    std::memcpy(&at, place_, sizeof at);
    return at;
  }
  void setStorage(T* at) noexcept { std::memcpy(place_, &at, sizeof at); }
  // Reached through an integer: the elements of an in-place vector lie past
  // the object's own bytes.
  T* placeAfterHead() const noexcept {
    return reinterpret_cast<T*>(reinterpret_cast<std::uintptr_t>(this) + kHeadBytes);
  }
  T* elements() const noexcept { return inPlace() ? placeAfterHead() : storage(); }
  size_type index(const_iterator pos) const noexcept { return static_cast<size_type>(pos - elements()); }

  static T* allocate(size_type n) { return PoolAllocator<T>().allocate(n); }
  static void deallocate(T* p, size_type n) noexcept { PoolAllocator<T>().deallocate(p, n); }

  // As a std::vector grows: twice the size, or what is needed if more.
  size_type grownCapacity(size_type needed) const {
    if (needed > max_size()) throw std::length_error("PoolVector too long");
    return std::min<size_type>(std::max<size_type>(needed, 2 * size_type{size_}), max_size());
  }

  // Moves the elements to storage of their own for `n` (at least size())
  // of them. Allocation is the only step that can throw.
  void moveToStorage(size_type n) {
    static_assert(std::is_nothrow_move_constructible_v<T>, "elements move without throwing");
    static_assert(alignof(T) <= kHeadBytes);
    if (n > max_size()) throw std::length_error("PoolVector too long");
    T* fresh = n == 0 ? nullptr : allocate(n);
    T* old = elements();
    std::uninitialized_move(old, old + size_, fresh);
    std::destroy(old, old + size_);
    releaseStorage();
    capacity_ = static_cast<std::uint32_t>(n);
    setStorage(fresh);
  }
  void releaseStorage() noexcept {
    if (!inPlace() && capacity() != 0) deallocate(storage(), capacity());
  }
  void freeAll() noexcept {
    std::destroy(begin(), end());
    releaseStorage();
  }
  void shrinkTo(size_type n) noexcept {
    std::destroy(begin() + n, end());
    size_ = static_cast<std::uint32_t>(n);
  }
  // Takes `other`'s elements, leaving it empty; this one holds none.
  void takeFrom(PoolVector& other) noexcept {
    if (other.inPlace()) {
      // Its elements cannot leave its block with it: they move instead.
      moveToStorage(other.size_);
      std::uninitialized_move(other.begin(), other.end(), elements());
      size_ = other.size_;
      other.clear();
      return;
    }
    size_ = other.size_;
    capacity_ = other.capacity_;
    std::memcpy(place_, other.place_, sizeof place_);
    other.size_ = other.capacity_ = 0;
    other.setStorage(nullptr);
  }
  template <class It>
  void appendRange(It first, It last) {
    if constexpr (std::forward_iterator<It>) reserve(static_cast<size_type>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }
  // Moves the elements from `at` on `n` places later, into room made for
  // them; the `n` places at `at` are left without elements.
  void openGap(size_type at, size_type n) {
    if (size_ + n > capacity()) moveToStorage(grownCapacity(size_ + n));
    T* d = elements();
    for (size_type i = size_; i-- > at;) {
      ::new (static_cast<void*>(d + i + n)) T(std::move(d[i]));
      std::destroy_at(d + i);
    }
    size_ += static_cast<std::uint32_t>(n);
  }
  iterator insertMoved(size_type at, PoolVector& added) {
    openGap(at, added.size());
    std::uninitialized_move(added.begin(), added.end(), elements() + at);
    return elements() + at;
  }
  // Makes this vector, empty and standing in a block with room for `count`
  // elements right after its head, hold the `count` elements moved out of
  // `from` (which keeps them, moved from).
  void placeMovedFrom(T* from, size_type count) noexcept {
    std::uninitialized_move(from, from + count, placeAfterHead());
    size_ = static_cast<std::uint32_t>(count);
    capacity_ = static_cast<std::uint32_t>(count) | kInPlace;
  }

  std::uint32_t size_ = 0;
  // With kInPlace when the elements follow the head.
  std::uint32_t capacity_ = 0;
  // The elements' address, or the start of the first of them.
  alignas(8) unsigned char place_[8] = {};
};

template <class T, class U>
typename PoolVector<T>::size_type erase(PoolVector<T>& v, const U& value) {
  const auto kept = std::remove(v.begin(), v.end(), value);
  const auto removed = static_cast<typename PoolVector<T>::size_type>(v.end() - kept);
  v.erase(kept, v.end());
  return removed;
}

template <class T, class Pred>
typename PoolVector<T>::size_type erase_if(PoolVector<T>& v, Pred pred) {
  const auto kept = std::remove_if(v.begin(), v.end(), pred);
  const auto removed = static_cast<typename PoolVector<T>::size_type>(v.end() - kept);
  v.erase(kept, v.end());
  return removed;
}

}  // namespace platform
