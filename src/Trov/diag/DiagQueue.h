#pragma once

#include <atomic>
#include <thread>

struct DiagQueueNode {
    std::atomic<DiagQueueNode*> next{nullptr};
    virtual ~DiagQueueNode() = default;
};

// Multi-producer, single-consumer FIFO of heap-allocated nodes (intrusive, lock-free
// push). Producers never wait for each other or for the consumer.
class DiagQueue {
    using Node = DiagQueueNode;

public:
    DiagQueue()
        : m_head(&m_stub)
        , m_tail(&m_stub)
    {
    }
    DiagQueue(const DiagQueue&) = delete;
    DiagQueue& operator=(const DiagQueue&) = delete;
    ~DiagQueue()
    {
        while (Node* node = pop()) delete node;
    }

    // Any thread.
    void push(Node* node)
    {
        node->next.store(nullptr, std::memory_order_relaxed);
        Node* previous = m_head.exchange(node, std::memory_order_seq_cst);
        previous->next.store(node, std::memory_order_release);
    }

    // Consumer only. Null when the queue is empty.
    Node* pop()
    {
        for (;;) {
            Node* tail = m_tail;
            Node* next = tail->next.load(std::memory_order_acquire);
            if (tail == &m_stub) {
                if (!next) {
                    if (m_head.load(std::memory_order_seq_cst) == &m_stub) return nullptr;
                    std::this_thread::yield(); // a producer is between its two steps
                    continue;
                }
                m_tail = next;
                tail = next;
                next = next->next.load(std::memory_order_acquire);
            }
            if (next) {
                m_tail = next;
                return tail;
            }
            if (tail != m_head.load(std::memory_order_seq_cst)) {
                std::this_thread::yield();
                continue;
            }
            push(&m_stub);
            next = tail->next.load(std::memory_order_acquire);
            if (next) {
                m_tail = next;
                return tail;
            }
            std::this_thread::yield();
        }
    }

    // Consumer only, after pop() returned null: whether a producer has pushed since.
    bool hasPending() const { return m_head.load(std::memory_order_seq_cst) != &m_stub; }

private:
    Node m_stub;
    std::atomic<Node*> m_head;
    Node* m_tail;
};
